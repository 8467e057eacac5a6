function ax = QelborPlot(file, axis, first, count)
%QELBORPLOT  Draw a window of a MEM recording, at any size, from its envelope.
%   ax = QelborPlot(file, axis, first, count)
%
%   Draws points first to first+count-1 of time axis `axis` of the
%   recording `file` (inputs as QelborEnvelope takes them; defaults axis 1,
%   first 0, count 0: to the end) in the current figure: the analog
%   channels as traces on one axes, against time in seconds, and the logic
%   bits as lanes on a second axes below it (lane k is logic column k of
%   Qelbor's logic). Each pixel column of the axes is drawn from
%   QelborEnvelope as one polyline through its first, least, greatest and
%   last value, which draws the same pixels as a line through every point,
%   however many points the window holds; at one point or fewer per pixel
%   the points themselves are drawn.
%
%   Where the graphics toolkit has interactive axes (qt or fltk in Octave,
%   and MATLAB), zooming or panning draws the visible points again, at the
%   pixel width of the axes; gnuplot draws once. Returns the axes: one, or
%   two with logic lanes.
%
%     QelborPlot('capture.mem');                    % all of axis 1
%     QelborPlot('capture.mem', 2, 1e6, 5e5);       % points 1e6 to 1.5e6-1 of axis 2
%     print -dpng capture.png
%
%   Errors are QelborEnvelope's and QelborInfo's.
%
%   See also QelborEnvelope, Qelbor, QelborInfo.
  if nargin < 1 || nargin > 4
    print_usage_error();
  end
  if nargin < 2, axis = 1; end
  if nargin < 3, first = 0; end
  if nargin < 4, count = 0; end
  info = QelborInfo(file);
  % QelborEnvelope checks the inputs as it reads them: checked once here.
  QelborEnvelope(file, axis, first, count, 1);
  a = info(fix(double(axis(1))));
  s.file = file;
  s.axis = fix(double(axis(1)));
  s.first = fix(double(first(1)));
  n = fix(double(count(1)));
  if n == 0
    n = a.points - s.first;
  end
  s.count = n;
  s.period = a.samplePeriod;
  s.zero = a.zeroPoint;
  analog = size(a.analogChannels, 1);
  logic = 16 * numel(a.logicUnits);

  fig = gcf();
  clf(fig);
  if logic > 0
    s.analogAxes = subplot(3, 1, [1 2]);
    s.logicAxes = subplot(3, 1, 3);
  else
    s.analogAxes = axes('parent', fig);
    s.logicAxes = [];
  end
  s.analogLines = zeros(1, analog);
  for c = 1:analog
    s.analogLines(c) = line('parent', s.analogAxes, 'xdata', [], 'ydata', [], ...
                            'color', lineColor(s.analogAxes, c));
  end
  set(s.analogAxes, 'box', 'on');
  xlabel(ax_below(s), 'time (s)');
  s.logicLines = zeros(1, logic);
  for c = 1:logic
    s.logicLines(c) = line('parent', s.logicAxes, 'xdata', [], 'ydata', [], ...
                           'color', lineColor(s.logicAxes, c));
  end
  if logic > 0
    % At most 4 labels, so that they stay apart on a short axes.
    labelled = 1:ceil(logic / 4):logic;
    set(s.logicAxes, 'ylim', [-0.5, logic], 'ytick', labelled - 0.6, ...
        'yticklabel', arrayfun(@(k) sprintf('%d', k), labelled, 'uniformoutput', false), 'box', 'on');
    ylabel(s.logicAxes, 'logic');
  end
  limits = pointTime(s, [s.first, s.first + s.count - 1]);
  if limits(2) <= limits(1)
    limits(2) = limits(1) + max(s.period, eps);
  end
  ax = [s.analogAxes, s.logicAxes];
  set(ax, 'xlim', limits);
  draw(s, s.first, s.count);

  if interactive()
    setappdata(s.analogAxes, 'QelborPlot', s);
    if logic > 0
      linkaxes(ax, 'x');
    end
    if exist('OCTAVE_VERSION', 'builtin')
      addlistener(s.analogAxes, 'xlim', @(h, varargin) zoomed(h));
    else
      addlistener(s.analogAxes, 'XLim', 'PostSet', @(varargin) zoomed(s.analogAxes));
    end
  end
  if nargout == 0
    clear ax
  end
end

function print_usage_error()
  error('QelborPlot: call as QelborPlot(file, axis, first, count)');
end

% The lowest axes, which the time label goes under.
function ax = ax_below(s)
  ax = s.analogAxes;
  if ~isempty(s.logicAxes)
    ax = s.logicAxes;
  end
end

function c = lineColor(ax, k)
  order = get(ax, 'colororder');
  c = order(mod(k - 1, size(order, 1)) + 1, :);
end

% qt and fltk in Octave, and MATLAB's figures, redraw on zoom; gnuplot cannot.
function yes = interactive()
  if exist('OCTAVE_VERSION', 'builtin')
    yes = any(strcmp(graphics_toolkit(), {'qt', 'fltk'}));
  else
    yes = usejava('awt');
  end
end

function t = pointTime(s, points)
  t = (points - s.zero) * s.period;
end

% The pixel width of the axes: one envelope column for each.
function w = pixelWidth(ax)
  units = get(ax, 'units');
  set(ax, 'units', 'pixels');
  position = get(ax, 'position');
  set(ax, 'units', units);
  w = max(1, round(position(3)));
end

% Draws points first to first+count-1 in the axes' pixel columns.
function draw(s, first, count)
  width = min(pixelWidth(s.analogAxes), count);
  [edges, lo, hi, f, l, logicLo, logicHi] = QelborEnvelope(s.file, s.axis, first, count, width);
  from = pointTime(s, edges(1:end-1));
  to = pointTime(s, edges(2:end) - 1);
  middle = (from + to) / 2;
  % Each pixel column as one polyline: first, least, greatest, last.
  x = reshape([from, middle, middle, to]', [], 1);
  for c = 1:numel(s.analogLines)
    y = reshape([f(:, c), lo(:, c), hi(:, c), l(:, c)]', [], 1);
    set(s.analogLines(c), 'xdata', x, 'ydata', y);
  end
  % A lane: its least and greatest bit in each column, 0.8 high.
  x = reshape([from, to]', [], 1);
  for c = 1:numel(s.logicLines)
    y = reshape([logicLo(:, c), logicHi(:, c)]', [], 1);
    set(s.logicLines(c), 'xdata', x, 'ydata', (c - 1) + 0.8 * double(y));
  end
end

% The x-limits changed: the visible points, drawn again.
function zoomed(ax)
  if ~ishghandle(ax) || ~isappdata(ax, 'QelborPlot')
    return
  end
  s = getappdata(ax, 'QelborPlot');
  limits = get(ax, 'xlim');
  % With the point beyond each limit, as a line through every point reaches them.
  p0 = max(s.first, floor(limits(1) / s.period + s.zero));
  p1 = min(s.first + s.count - 1, ceil(limits(2) / s.period + s.zero));
  if p1 < p0
    return
  end
  draw(s, p0, p1 - p0 + 1);
end

%!test
%! ## Drawn without a window: a trace for each channel, from its envelope.
%! f = figure ("visible", "off");
%! cleanup = onCleanup (@() close (f));
%! ax = QelborPlot (file_in_loadpath ("qelbor_demo.mem"));
%! lines = get (ax(1), "children");
%! assert (numel (lines) >= 1);
%! assert (! isempty (get (lines(1), "xdata")));

%!error <QelborPlot: call as>
%! QelborPlot ();
