## -*- texinfo -*-
## qelbor_demo (RECORDING, PNG)
##
## Loads both time axes of a recording with Qelbor, prints a short summary
## and saves a plot of the analog traces and the logic bits to PNG.
## Qelbor.mex must be on the path (addpath ("build/octave")). Draws headless
## with gnuplot; needs nothing but octave-cli and gnuplot.
##
##   qelbor_demo ("build/examples/demo.mem", "build/examples/demo.png")

function qelbor_demo (recording, png)
  if (nargin < 1)
    recording = "demo.mem";
  endif
  if (nargin < 2)
    [dir, name] = fileparts (recording);
    png = fullfile (dir, [name ".png"]);
  endif

  printf ("Recording %s\n", recording);
  axes_read = {};
  for axis = 1:2
    ## The whole axis: from point 0 to the end. For a large recording, read
    ## a window instead: Qelbor (recording, axis, first, count).
    clear map probes t analog logic;
    err = [];
    printed = evalc ("try, [map, probes, t, analog, logic] = Qelbor (recording, axis); catch err, end_try_catch");
    if (! isempty (printed))
      ## A message from the module: no such axis, or a damaged file.
      printf ("Time axis %d: %s", axis, printed);
    endif
    if (! isempty (err))
      printf ("Time axis %d: %s\n", axis, err.message);
    endif
    if (exist ("t", "var") != 1 || ! isempty (printed))
      continue;
    endif
    axes_read{end+1} = summarize (axis, map, probes, t, analog, logic);
  endfor
  if (isempty (axes_read))
    error ("qelbor_demo: nothing could be read from %s", recording);
  endif
  plot_axes (axes_read, recording, png);
  printf ("Plot saved to %s\n", png);
endfunction

## Prints what one time axis holds; returns it with the channels' names.
function A = summarize (axis, map, probes, t, analog, logic)
  A = struct ("axis", axis, "t", t, "analog", analog, "logic", logic, "names", {{}},
              "bits", [], "bit_names", {{}});
  n = numel (t);
  if (n > 1)
    period = (t(end) - t(1)) / (n - 1);
  else
    period = NaN;
  endif
  printf ("Time axis %d: %d points, sample period %s, from %s to %s, a span of %s\n",
          axis, n, seconds_text (period), seconds_text (t(1)), seconds_text (t(end)),
          seconds_text (t(end) - t(1)));

  ## The map marks (unit, channel) with '1'; analog columns come in the
  ## order of unit, then channel.
  [channel, unit] = find (map.' == "1");
  for k = 1:numel (unit)
    A.names{k} = sprintf ("unit %d channel %d", unit(k) - 1, channel(k) - 1);
    printf ("  analog column %2d: %-18s min %10.4f  max %10.4f\n",
            k, A.names{k}, min (analog(:, k)), max (analog(:, k)));
  endfor

  ## Probe l, bit m of the first logic unit is logic column 4*l + m + 1.
  in_use = find (probes == "1") - 1;
  if (isempty (in_use))
    printf ("  no logic probe in use\n");
  else
    printf ("  logic probes in use: %s (%d logic columns)\n",
            strjoin (arrayfun (@num2str, in_use, "uniformoutput", false), ", "), columns (logic));
    for l = in_use
      for m = 0:3
        A.bits(end+1) = 4 * l + m + 1;
        A.bit_names{end+1} = sprintf ("probe %d bit %d", l, m);
      endfor
    endfor
  endif
endfunction

function plot_axes (axes_read, recording, png)
  ## Headless: gnuplot draws straight into the PNG, no window is opened.
  warning ("off", "Octave:gnuplot-graphics");
  graphics_toolkit ("gnuplot");
  set (0, "defaultfigurevisible", "off");
  panels = {};
  for k = 1:numel (axes_read)
    if (! isempty (axes_read{k}.names))
      panels{end+1} = {"analog", axes_read{k}};
    endif
  endfor
  for k = 1:numel (axes_read)
    if (! isempty (axes_read{k}.bits))
      panels{end+1} = {"logic", axes_read{k}};
    endif
  endfor

  ## One time range and one set of ticks for every panel, so that they line up.
  t0 = min (cellfun (@(A) A.t(1), axes_read));
  t1 = max (cellfun (@(A) A.t(end), axes_read));
  step = nice_step ((t1 - t0) / 6);
  ticks = (floor (t0 / step + 1e-9):ceil (t1 / step - 1e-9)) * step;

  ## Panels of 3.6 inches, each with room above for its title and below for
  ## the time labels; the axes all start and end at the same place, the
  ## legends to their right.
  n = numel (panels);
  panel = 3.4; above = 0.4; below = 0.6; height = n * panel;
  left = 0.1; width = 0.72;
  fig = figure ("visible", "off", "paperunits", "inches", "paperposition", [0 0 12 height]);
  [~, name, ext] = fileparts (recording);
  for p = 1:n
    [kind, A] = panels{p}{:};
    bottom = ((n - p) * panel + below) / height;
    h = (panel - above - below) / height;
    ax = axes ("position", [left, bottom, width, h]);
    if (strcmp (kind, "analog"))
      lines = plot (ax, A.t, A.analog, "linewidth", 1);
      ## The default colours repeat after seven traces.
      if (numel (lines) > 7)
        palette = jet (numel (lines));
        for k = 1:numel (lines)
          set (lines(k), "color", palette(k, :));
        endfor
      endif
      ylabel (ax, "scaled value");
      title (ax, sprintf ("%s%s, time axis %d: analog channels, one trace per column", name, ext, A.axis),
             "interpreter", "none");
      grid (ax, "on");
      ## The key, to the right of the traces: drawn by hand, since gnuplot's
      ## own legend would narrow this panel's time axis.
      key = axes ("position", [left + width + 0.01, bottom, 0.98 - left - width, h], "visible", "off",
                  "xlim", [0 1], "ylim", [0 1]);
      hold (key, "on");
      for k = 1:numel (lines)
        y = 1 - (k - 0.5) / max (numel (lines), 8);
        plot (key, [0.02 0.14], [y y], "color", get (lines(k), "color"), "linewidth", 2);
        text (key, 0.18, y, A.names{k}, "fontsize", 9);
      endfor
      hold (key, "off");
    else
      ## Each bit as steps in a lane of its own, drawn from its changes only.
      hold (ax, "on");
      for b = 1:numel (A.bits)
        [x, y] = steps (A.t, double (A.logic(:, A.bits(b))));
        plot (ax, x, y * 0.7 + (b - 1) + 0.15, "linewidth", 1.5);
      endfor
      hold (ax, "off");
      set (ax, "ytick", (0:numel (A.bits) - 1) + 0.5, "yticklabel", A.bit_names);
      ylim (ax, [0, numel(A.bits)]);
      title (ax, sprintf ("%s%s, time axis %d: logic bits, low and high in a lane per bit", name, ext, A.axis),
             "interpreter", "none");
      set (ax, "xgrid", "on", "ygrid", "off");
    endif
    set (ax, "xlim", [ticks(1), ticks(end)], "xtick", ticks);
    xlabel (ax, "time (s)");
    set (ax, "position", [left, bottom, width, h]);
  endfor
  print (fig, png, "-dpng", "-r100");
  close (fig);
endfunction

## A step of 1, 2 or 5 times a power of ten, near `raw`.
function s = nice_step (raw)
  p = 10 ^ floor (log10 (raw));
  m = raw / p;
  if (m < 1.5)
    s = p;
  elseif (m < 3.5)
    s = 2 * p;
  elseif (m < 7.5)
    s = 5 * p;
  else
    s = 10 * p;
  endif
endfunction

## The corners of a step plot of y over t: y holds its value until the next change.
function [x, y] = steps (t, v)
  change = find (diff (v(:)) != 0);
  x = [t(1); kron(t(change + 1), [1; 1]); t(end)];
  y = [kron(v([1; change + 1]), [1; 1])];
endfunction

function s = seconds_text (v)
  if (isnan (v))
    s = "-";
  elseif (v == 0)
    s = "0 s";
  elseif (abs (v) < 1e-3)
    s = sprintf ("%g s (%g us)", v, v * 1e6);
  elseif (abs (v) < 1)
    s = sprintf ("%g s (%g ms)", v, v * 1e3);
  else
    s = sprintf ("%g s", v);
  endif
endfunction
