% The Octave side of the benchmark: one process per measurement group. Each
% call is timed with tic/toc and its outputs are cleared before the next.
% Prints "QBENCH <what> warm|run <seconds> <peak bytes>" for the driver, the
% peak being the highest resident memory during the call less what was
% resident just before it.
%
%   bench_octave('floor', file, points, runs, warmups, withFloor)
%     rounds of Qelbor(file) and, with withFloor, qelbor_floor(points)
%   bench_octave('fread', file, points, runs, warmups, checked)
%     checks fread_loader against Qelbor on every file of the cell checked,
%     bit for bit, then rounds of fread_loader(file) and Qelbor(file)
%   bench_octave('loops', files, points, window)
%     for every file of the cell files: two loops of Qelbor(file, 1, first,
%     window) over all its points, then one full load; prints
%     "QBENCH loop1|loop2|full <k> <seconds>" for the k-th file. The first
%     loop is the first read of the file in this process.
%   bench_octave('turns', file, points, runs, warmups, window, configs)
%     rounds in which the configurations of the cell configs take turns, the
%     first of each round one further on: 'full', a full load; 'default', a
%     loop of Qelbor(file, 1, first, window) over all points with
%     QELBOR_THREADS unset; a number, the same loop with QELBOR_THREADS set
%     to it. At least one round of warm-up, so that the file is indexed and
%     a full load is timed after another. Prints "QBENCH turn <config>
%     <seconds>" for every timed one, and after the first warm-up loop by
%     default "QBENCH started <threads>": the threads the module has started.
%   bench_octave('plot', file, points, runs, warmups, png)
%     with gnuplot, headless: rounds of QelborPlot(file) printed to the PNG
%     png (the first round of the process builds the recording's summary),
%     then once plot(t, analog(:, 1)) of Qelbor(file)'s outputs printed the
%     same way (the load not timed); prints "QBENCH plot-envelope|plot-column
%     warm|run <seconds> <peak bytes>".
function bench_octave(group, file, points, runs, warmups, option, configs)
  if strcmp(group, 'plot')
    plots(file, runs, warmups, option);
    return;
  end
  if strcmp(group, 'loops')
    loops(file, points, runs);
    return;
  end
  if strcmp(group, 'turns')
    turns(file, points, runs, warmups, option, configs);
    return;
  end
  if ~reset_peak()
    printf('QBENCH note peak-not-resettable\n');
  end
  if strcmp(group, 'fread')
    for k = 1:numel(option)
      check_same(option{k});
    end
  end
  for round = 1:warmups + runs
    phase = 'run';
    if round <= warmups
      phase = 'warm';
    end
    switch group
      case 'floor'
        report('qelbor', phase, @() time_load(@Qelbor, file));
        if option
          report('floor', phase, @() time_load(@qelbor_floor, points));
        end
      case 'fread'
        report('fread', phase, @() time_load(@fread_loader, file));
        report('qelbor', phase, @() time_load(@Qelbor, file));
      otherwise
        error('bench_octave: no group %s', group);
    end
  end
end

function loops(files, points, window)
  % The module loaded and its first call made on a few points, outside the loops.
  [map, probes, t, analog, logic] = Qelbor(files{1}, 1, 0, 10);
  for k = 1:numel(files)
    for pass = 1:2
      printf('QBENCH loop%d %d %.9f\n', pass, k, window_loop(files{k}, points, window));
    end
    seconds = time_load(@Qelbor, files{k});
    printf('QBENCH full %d %.9f\n', k, seconds);
    fflush(stdout);
  end
end

function turns(file, points, runs, warmups, window, configs)
  threads = task_count();
  [map, probes, t, analog, logic] = Qelbor(file, 1, 0, 10);
  clear map probes t analog logic
  for round = 1:max(warmups, 1) + runs
    for j = 0:numel(configs) - 1
      config = configs{mod(round - 1 + j, numel(configs)) + 1};
      if strcmp(config, 'full')
        seconds = time_load(@Qelbor, file);
      else
        if strcmp(config, 'default')
          unsetenv('QELBOR_THREADS');
        else
          setenv('QELBOR_THREADS', config);
        end
        seconds = window_loop(file, points, window);
        unsetenv('QELBOR_THREADS');
        if round == 1 && strcmp(config, 'default') && threads >= 0
          printf('QBENCH started %d\n', task_count() - threads);
          threads = -1;
        end
      end
      if round > max(warmups, 1)
        printf('QBENCH turn %s %.9f\n', config, seconds);
      end
      fflush(stdout);
    end
  end
end

function plots(file, runs, warmups, png)
  warning('off', 'Octave:gnuplot-graphics');
  graphics_toolkit('gnuplot');
  for round = 1:warmups + runs
    phase = 'run';
    if round <= warmups
      phase = 'warm';
    end
    report('plot-envelope', phase, @() time_plot(@() QelborPlot(file), png));
  end
  [map, probes, t, analog, logic] = Qelbor(file);
  clear map probes logic
  report('plot-column', 'run', @() time_plot(@() plot(t, analog(:, 1)), png));
end

% One figure drawn by `draw` and printed to `png`: its time and the resident
% memory it added at its peak.
function [seconds, peak] = time_plot(draw, png)
  before = status_bytes('VmRSS');
  reset_peak();
  tic;
  h = figure('visible', 'off');
  draw();
  print(h, png, '-dpng');
  close(h);
  seconds = toc;
  peak = status_bytes('VmHWM') - before;
end

% The whole of axis 1 in windows of `window` points, in turn; the seconds.
function seconds = window_loop(file, points, window)
  tic;
  for first = 0:window:points - 1
    [map, probes, t, analog, logic] = Qelbor(file, 1, first, min(window, points - first));
  end
  seconds = toc;
  if numel(t) ~= points - first
    error('bench_octave: the last window of %s has %d points', file, numel(t));
  end
end

% The threads of this process, as /proc/self/task lists them.
function n = task_count()
  tasks = dir('/proc/self/task');
  names = {tasks.name};
  n = sum(~strncmp(names, '.', 1));
end

function report(what, phase, timed)
  [seconds, peak] = timed();
  printf('QBENCH %s %s %.9f %.0f\n', what, phase, seconds, peak);
  fflush(stdout);
end

% One load by `loader` (Qelbor, the floor MEX or the fread loader): its time
% and the resident memory it added at its peak.
function [seconds, peak] = time_load(loader, input)
  before = status_bytes('VmRSS');
  reset_peak();
  tic;
  [map, probes, t, analog, logic] = loader(input);
  seconds = toc;
  peak = status_bytes('VmHWM') - before;
  clear map probes t analog logic
end

% Qelbor first: its transient copy of the outputs then meets no other arrays.
function check_same(file)
  names = {'map', 'probes', 't', 'analog', 'logic'};
  q = cell(1, 5);
  [q{:}] = Qelbor(file);
  f = cell(1, 5);
  [f{:}] = fread_loader(file);
  for k = 1:5
    if ~same_bits(f{k}, q{k})
      error('bench_octave: the fread loader and Qelbor differ in %s of %s', names{k}, file);
    end
  end
  printf('QBENCH same %s\n', file);
end

% Same class, size and bits; doubles compared as their 64-bit patterns, a
% column at a time to keep the copies small.
function same = same_bits(x, y)
  same = strcmp(class(x), class(y)) && isequal(size(x), size(y));
  for c = 1:size(x, 2) * same
    if isa(x, 'double')
      same = isequal(typecast(x(:, c), 'uint64'), typecast(y(:, c), 'uint64'));
    else
      same = isequal(x(:, c), y(:, c));
    end
    if ~same
      break;
    end
  end
end

function bytes = status_bytes(field)
  text = fileread('/proc/self/status');
  value = regexp(text, [field ':\s*(\d+) kB'], 'tokens', 'once');
  bytes = str2double(value{1}) * 1024;
end

% Sets the peak resident memory back to the current one; false when the
% system does not allow it.
function ok = reset_peak()
  fid = fopen('/proc/self/clear_refs', 'w');
  ok = fid >= 0;
  if ok
    ok = fprintf(fid, '5') == 1;
    fclose(fid);
  end
end
