## -*- texinfo -*-
## qelbor_tools_suite (MEXDIR, FIXTUREDIR, QELBOR)
##
## QelborInfo and the files of the qelbor tool, in Octave: QelborInfo on the
## recordings that qelbor_cli_fixtures wrote into FIXTUREDIR equals what
## `QELBOR info --json` says of them; its errors are Qelbor's messages,
## raised; the documented windowed loop stops at the real end; and the
## MAT-files of `QELBOR export` (versions 5 and 7.3), read with Octave's
## load, equal Qelbor's outputs for the same call, bit for bit. Exits with
## status 1 when a test fails.
##
## jsondecode rounds some doubles in their last bit: the doubles of the JSON
## are read from its text with str2double, which reads them exactly.

function qelbor_tools_suite (mexdir, fixturedir, qelbor)
  addpath (mexdir);
  found = which ("QelborInfo");
  if (! strcmp (found, fullfile (mexdir, "QelborInfo.mex")))
    error ("QelborInfo resolves to '%s', not to the module in %s", found, mexdir);
  endif
  S.dir = fixturedir;
  S.qelbor = qelbor;
  S.cases = jsondecode (fileread (fullfile (fixturedir, "cases.json"))).cases;

  tests = {};
  for name = {"rich", "cut", "damaged", "long", "analog_only", "logic_only"}
    tests(end+1, :) = {sprintf("QelborInfo('%s.mem') equals qelbor info --json", name{1}), @t_info_json, [name{1} ".mem"]};
  endfor
  tests(end+1, :) = {"QelborInfo raises Qelbor's messages, and leaves no file open", @t_info_errors, []};
  tests(end+1, :) = {"the documented loop reads to the real end and equals one whole read", @t_readme_loop, []};
  for k = 1:numel (S.cases)
    for version = {"5", "7.3"}
      c = S.cases(k);
      tests(end+1, :) = {sprintf("MAT %s of %s, read by load, equals Qelbor's outputs", version{1}, c.name), ...
                         @t_mat, {c, version{1}}};
    endfor
  endfor

  qelbor_run_tests (S, tests);
endfunction

## `qelbor ARGS`, its exit status and standard output.
function [status, out] = qelbor (S, args)
  [status, out] = system (sprintf ("'%s' %s 2>/dev/null", S.qelbor, args));
endfunction

function t_info_json (S, file)
  path = fullfile (S.dir, file);
  [status, out] = qelbor (S, sprintf ("info --json '%s'", path));
  check (status == 0, "qelbor info exited with %d", status);
  j = jsondecode (out).files.axes;
  ## The doubles in the order the text gives them: axis 1, then axis 2.
  exact = @(key) str2double (cellfun (@(t) t{1}, regexp (out, ['"' key '": ([^,\s]+)'], "tokens"), "uniformoutput", false));
  period = exact ("samplePeriod"); first = exact ("firstTime"); last = exact ("lastTime");
  info = QelborInfo (path);
  check (isstruct (info) && isequal (size (info), [1 2]), "QelborInfo gives %s, not a 1 x 2 struct", class (info));
  fields = {"present", "points", "pointsReadable", "dataEndsEarly", "samplePeriod", "zeroPoint", ...
            "firstTime", "lastTime", "analogChannels", "logicUnits", "probes", "channelMap"};
  check (isequal (fieldnames (info)', fields), "fields %s", strjoin (fieldnames (info)', " "));
  for a = 1:2
    i = info(a); e = j(a);
    what = @(field) sprintf ("axis %d: %s", a, field);
    check (islogical (i.present) && i.present == e.present, what ("present"));
    check (islogical (i.dataEndsEarly) && i.dataEndsEarly == e.dataEndsEarly, what ("dataEndsEarly"));
    check (i.points == e.points && i.pointsReadable == e.pointsReadable, what ("points"));
    same_double (i.samplePeriod, exact_or_empty (e.samplePeriod, period(a)), what ("samplePeriod"));
    same_double (i.firstTime, exact_or_empty (e.firstTime, first(a)), what ("firstTime"));
    same_double (i.lastTime, exact_or_empty (e.lastTime, last(a)), what ("lastTime"));
    check (isequal (i.zeroPoint, e.zeroPoint), what ("zeroPoint"));
    if (isempty (e.analogChannels))
      check (isequal (size (i.analogChannels), [0 2]), what ("analogChannels"));
    else
      check (isequal (i.analogChannels, reshape (e.analogChannels, [], 2)), what ("analogChannels"));
    endif
    check (isequal (i.logicUnits, e.logicUnits(:)') || (isempty (i.logicUnits) && isempty (e.logicUnits)), what ("logicUnits"));
    check (isequal (i.probes, e.probes(:)') || (isempty (i.probes) && isempty (e.probes)), what ("probes"));
    if (isempty (e.channelMap))
      check (ischar (i.channelMap) && isempty (i.channelMap), what ("channelMap"));
    else
      check (ischar (i.channelMap) && isequal (i.channelMap, char (e.channelMap)), what ("channelMap"));
    endif
  endfor
  ## Qelbor's own map and probe flags, and its time vector at both ends.
  for a = find ([info.present] & [info.points] > 0)
    evalc ("[map, probes, t, analog, logic] = Qelbor (path, a);");
    check (isequal (map, info(a).channelMap), "axis %d: Qelbor's map differs", a);
    check (isequal (find (probes == "1") - 1, info(a).probes), "axis %d: Qelbor's probe flags differ", a);
    same_double (t(1), info(a).firstTime, sprintf ("axis %d: Qelbor's first time", a));
    same_double (t(end), info(a).lastTime, sprintf ("axis %d: Qelbor's last time", a));
  endfor
endfunction

function t_info_errors (S, ~)
  ## {file, what QelborInfo raises}; where Qelbor prints a message it is the same.
  rows = {
    "not_wave.mem",      "Not Wave file."
    "other_model.mem",   "Not R4T0 MEM file."
    "no_axis.mem",       "Time Axis Error. "
    "short.mem",         "Not Wave file."
    "no such file.mem",  "Can't open file."
    "",                  "Can't open file."
  };
  before = numel (readdir (sprintf ("/proc/%d/fd", getpid ())));
  for k = 1:size (rows, 1)
    path = fullfile (S.dir, rows{k, 1});
    message = raised (@() QelborInfo (path));
    check (strcmp (message, ["QelborInfo: " rows{k, 2}]), "%s: raised '%s'", rows{k, 1}, message);
    printed = evalc ("try, [m, p, t, a, l] = Qelbor (path); catch, end_try_catch");
    check (isempty (printed) || strcmp (printed, [rows{k, 2} "\n"]), "%s: Qelbor printed '%s'", rows{k, 1}, printed);
    [status, out] = qelbor (S, sprintf ("info --json '%s'", path));
    check (status == 1, "%s: qelbor info exited with %d", rows{k, 1}, status);
    e = jsondecode (out).files.error;
    check (isempty (e.message) || strcmp (e.message, rows{k, 2}), "%s: qelbor says '%s'", rows{k, 1}, e.message);
  endfor
  check (strcmp (raised (@() QelborInfo (42)), "QelborInfo: File Error."), "a number as the name");
  check (strcmp (raised (@() QelborInfo ()), "QelborInfo: Parameter Error."), "no input");
  check (strcmp (raised (@() QelborInfo (fullfile (S.dir, "rich.mem"), 2)), "QelborInfo: Parameter Error."), "two inputs");
  check (strcmp (raised ("[a, b] = QelborInfo (fullfile (S.dir, 'rich.mem'));"), "QelborInfo: Parameter Error."), ...
         "two outputs");
  for k = 1:50
    QelborInfo (fullfile (S.dir, "cut.mem"));
    raised (@() QelborInfo (fullfile (S.dir, "not_wave.mem")));
  endfor
  after = numel (readdir (sprintf ("/proc/%d/fd", getpid ())));
  check (after == before, "open files: %d before, %d after", before, after);
  clear ("QelborInfo");
  check (QelborInfo (fullfile (S.dir, "rich.mem"))(2).points == 8, "after clear QelborInfo");
endfunction

## The windowed loop of docs/matlab-octave.md, as a user writes it in Octave.
function t_readme_loop (S, ~)
  file = fullfile (S.dir, "long.mem");
  count = 7000;                        % points per window
  total = QelborInfo (file)(1).points;
  first = 0;
  T = []; A = []; L = [];
  while first < total
    n = min (count, total - first);
    [map, probes, t, analog, logic] = Qelbor (file, 1, first, n);
    T = [T; t]; A = [A; analog]; L = [L; logic];
    first = first + n;
  endwhile
  [map, probes, t, analog, logic] = Qelbor (file);
  check (isequal (typecast (T, "uint64"), typecast (t, "uint64")), "t differs");
  check (isequal (typecast (A(:), "uint64"), typecast (analog(:), "uint64")), "analog differs");
  check (isequal (L, logic), "logic differs");
endfunction

function t_mat (S, a)
  [c, version] = a{:};
  out = [tempname() ".mat"];
  cleanup = onCleanup (@() unlink_if (out));
  args = sprintf ("export '%s' --quiet --format mat --mat-version %s -o '%s' --axis %d --first %d", ...
                  fullfile (S.dir, c.recording), version, out, c.axis, c.first);
  if (c.count)
    args = [args sprintf(" --count %d", c.count)];
  endif
  channels = reshape (c.channels, [], 2);
  for k = 1:rows (channels)
    args = [args sprintf(" --channel %d:%d", channels(k, 1), channels(k, 2))];
  endfor
  status = qelbor (S, args);
  check (status == c.status, "qelbor export exited with %d, expected %d", status, c.status);
  M = load (out);
  file = fullfile (S.dir, c.recording);
  if (c.count)
    evalc ("[map, probes, t, analog, logic] = Qelbor (file, c.axis, c.first, c.count);");
  else
    evalc ("[map, probes, t, analog, logic] = Qelbor (file, c.axis, c.first);");
  endif
  rows_ = 1:c.rows;
  if (! isempty (channels))
    info = QelborInfo (fullfile (S.dir, c.recording))(c.axis);
    [~, picked] = ismember (sortrows (channels), info.analogChannels, "rows");
    analog = analog(:, picked);
  endif
  check (isequal (char (M.channelMap), map), "channelMap differs");
  check (isequal (char (M.probeFlags), probes), "probeFlags differ");
  hdf5 = strcmp (version, "7.3");
  same_array (M.time, t(rows_, :), "time", hdf5);
  if (columns (analog) == 0)
    analog = zeros (0, 0);
  endif
  same_array (M.analog, analog(rows_(rows_ <= rows (analog)), :), "analog", hdf5);
  if (isa (logic, "uint8"))
    logic = logic(rows_, :);
  endif
  if (hdf5 && isempty (logic))
    same_array (M.logic, logic, "logic", hdf5);
  else
    check (strcmp (class (M.logic), class (logic)) && isequal (M.logic, logic), "logic differs");
  endif
  check (M.recording.axis == c.axis && M.recording.firstPoint == c.first, "recording.axis, firstPoint");
  info = QelborInfo (fullfile (S.dir, c.recording))(c.axis);
  same_double (M.recording.samplePeriod, info.samplePeriod, "recording.samplePeriod");
  check (M.recording.zeroPoint == info.zeroPoint, "recording.zeroPoint");
endfunction

## ---------------------------------------------------------------------------

function message = raised (f)
  message = "";
  try
    if (ischar (f))
      evalin ("caller", f);
    else
      f ();
    endif
  catch err
    message = err.message;
  end_try_catch
endfunction

function same_double (a, b, what)
  if (isempty (b))
    check (isempty (a), "%s: %s, expected []", what, num2str (a, 17));
  else
    check (isa (a, "double") && isscalar (a) && typecast (a, "uint64") == typecast (b, "uint64"),
           "%s: %.17g, expected %.17g", what, a, b);
  endif
endfunction

## In an HDF5-based file an empty array is stored as its dimensions, and
## Octave 7 loads it as them.
function same_array (a, b, what, hdf5)
  if (hdf5 && isempty (b))
    check (isequal (double (a(:)'), size (b)), "%s is %s, expected the dimensions %s", what, mat2str (a),
           mat2str (size (b)));
    return;
  endif
  check (isa (a, "double") && isequal (size (a), size (b)), "%s is %s %s, expected %s", what, class (a),
         mat2str (size (a)), mat2str (size (b)));
  bad = find (typecast (a(:), "uint64") != typecast (b(:), "uint64"), 1);
  check (isempty (bad), "%s differs at element %d", what, bad);
endfunction

function v = exact_or_empty (decoded, exact)
  if (isempty (decoded))
    v = [];
  else
    v = exact;
  endif
endfunction

function unlink_if (path)
  if (exist (path, "file"))
    unlink (path);
  endif
endfunction

function check (condition, varargin)
  if (! condition)
    error ("qelbor:check", varargin{:});
  endif
endfunction
