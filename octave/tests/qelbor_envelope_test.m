## qelbor_envelope_test (moduledir, fixturedir, pngfile)
## QelborEnvelope's outputs are, bit for bit, the first, last, least and
## greatest of Qelbor's outputs in each pixel column (Octave's min and max
## skip NaN), on windows across blocks, both axes, W = count and W = 1, a
## window large enough that the recording's summary is built and used, and a
## cut file; its refusals; then QelborPlot under gnuplot prints a PNG.
function qelbor_envelope_test (moduledir, fixturedir, pngfile)
  addpath (moduledir);
  long = fullfile (fixturedir, "envelope_long.mem");
  mixed = fullfile (fixturedir, "mixed.mem");
  large = fullfile (fixturedir, "large.mem");
  cut = fullfile (fixturedir, "envelope_cut.mem");
  ## file, axis, first, count, width
  cases = {
    large, 1, 0, 0, 7
    large, 1, 12345, 20000, 333
    large, 1, 100, 17, 17          # W = count: every point its own pixel
    large, 1, 5, 40000 - 5, 1      # W = 1
    mixed, 1, 0, 0, 3
    mixed, 2, 0, 0, 2
    mixed, 2, 3, 4, 4
    long, 1, 0, 0, 2000            # the summary built, then used
    long, 1, 0, 0, 1999
    long, 1, 777777, 333333, 1000
    long, 1, 1, 1199998, 64
  };
  for k = 1:rows (cases)
    [file, axis, first, count, width] = cases{k, :};
    what = sprintf ("%s axis %d first %d count %d width %d", file, axis, first, count, width);
    printed = evalc ("[e, lo, hi, f, l, blo, bhi] = QelborEnvelope (file, axis, first, count, width);");
    check (isempty (printed), "%s: printed '%s'", what, printed);
    if (count == 0)
      [~, ~, ~, analog, logic] = Qelbor (file, axis, first);
    else
      [~, ~, ~, analog, logic] = Qelbor (file, axis, first, count);
    endif
    compare (what, analog, logic, first, width, e, lo, hi, f, l, blo, bhi);
  endfor
  printf ("%d windows: QelborEnvelope is min and max of Qelbor's outputs\n", rows (cases));

  ## A cut file: Data Error printed as Qelbor prints it; the pixels of the
  ## points that arrived are exact, those after hold NaN and 0/0.
  printed = evalc ("[e, lo, hi, f, l, blo, bhi] = QelborEnvelope (cut, 1, 0, 0, 16);");
  check (strcmp (printed, "Data Error.\n"), "cut file: printed '%s'", printed);
  info = QelborInfo (cut);
  whole = info(1).pointsReadable;
  [~, ~, ~, analog, logic] = evalc_outputs (cut, whole);
  pixels = find (e(2:end) <= whole);
  compare ("cut file", analog, logic, 0, numel (pixels), e(1:numel (pixels) + 1), lo(pixels, :), hi(pixels, :),
           f(pixels, :), l(pixels, :), blo(pixels, :), bhi(pixels, :));
  after = (e(1:end-1) >= whole);
  check (any (after) && all (isnan ([lo(after, :), hi(after, :), f(after, :), l(after, :)])(:)),
         "cut file: the pixels past the data are not NaN");
  check (all ([blo(after, :), bhi(after, :)](:) == 0), "cut file: the logic past the data is not 0/0");
  printf ("cut file: %d of 16 pixels hold data, the rest NaN\n", numel (pixels));

  ## Refusals, the highest-numbered input named, as Qelbor names them.
  refusals = {
    {large, 1, 0, 0, 0}, "Width parameter Error."
    {large, 1, 0, 0, NaN}, "Width parameter Error."
    {large, 9, -1, -1, "w"}, "Width parameter Error."
    {large, 1, 0, -1, 5}, "Number parameter Error."
    {large, 1, -1, 0, 5}, "Point parameter Error."
    {large, 3, 0, 0, 5}, "Time-axis Error."
    {42, 1, 0, 0, 5}, "File Error."
    {[large ".missing"], 1, 0, 0, 5}, "Can't open file."
    {fullfile(fixturedir, "not_wave.mem"), 1, 0, 0, 5}, "Not Wave file."
    {large, 1, 0, 10, 11}, "The width must be from 1 to the window's 10 points, not 11."
    {large, 1, 40001, 0, 1}, "The first point 40001 lies past the last point"
    {large, 1, 0, 0}, "Parameter Error."
  };
  for k = 1:rows (refusals)
    args = refusals{k, 1};
    message = "";
    try
      QelborEnvelope (args{:});
    catch err
      message = err.message;
    end_try_catch
    check (strncmp (message, ["QelborEnvelope: " refusals{k, 2}], 16 + numel (refusals{k, 2})),
           "refusal %d: '%s', not '%s'", k, message, refusals{k, 2});
  endfor
  printf ("%d refusals raised with their messages\n", rows (refusals));

  ## QelborPlot under gnuplot, headless: drawn once, printed.
  warning ("off", "Octave:gnuplot-graphics");
  graphics_toolkit ("gnuplot");
  h = figure ("visible", "off");
  ax = QelborPlot (mixed);
  check (numel (ax) == 2, "QelborPlot of a recording with logic: %d axes", numel (ax));
  ax = QelborPlot (long, 1, 0, 0);
  lines = get (ax(1), "children");
  check (numel (lines) == 3, "QelborPlot: %d traces, not 3", numel (lines));
  print (h, pngfile, "-dpng");
  close (h);
  s = dir (pngfile);
  check (! isempty (s) && s.bytes > 1000, "QelborPlot printed no PNG");
  printf ("QelborPlot: PNG of %d bytes\n", s.bytes);
  printf ("qelbor_envelope_test: all passed\n");
endfunction

function varargout = evalc_outputs (file, count)
  [varargout{1:5}] = Qelbor (file, 1, 0, count);
endfunction

## Every pixel against Qelbor's outputs of the same window.
function compare (what, analog, logic, first, width, e, lo, hi, f, l, blo, bhi)
  check (numel (e) == width + 1 && e(1) == first, "%s: edges", what);
  check (all (diff (e) >= 1), "%s: a pixel without points", what);
  check (isequal (size (lo), [width, columns(analog)]) || (isempty (analog) && isempty (lo)), "%s: size", what);
  for k = 1:width
    r = (e(k):e(k+1) - 1) - first + 1;
    if (! isempty (analog))
      check (isequaln (lo(k, :), min (analog(r, :), [], 1)) && isequaln (hi(k, :), max (analog(r, :), [], 1)),
             "%s: min or max of pixel %d", what, k);
      check (isequaln (f(k, :), analog(r(1), :)) && isequaln (l(k, :), analog(r(end), :)),
             "%s: first or last of pixel %d", what, k);
    endif
    if (! isempty (logic))
      check (isequal (blo(k, :), min (logic(r, :), [], 1)) && isequal (bhi(k, :), max (logic(r, :), [], 1)),
             "%s: logic of pixel %d", what, k);
      check (strcmp (class (blo), "uint8"), "%s: logic of class %s", what, class (blo));
    endif
  endfor
endfunction

function check (ok, varargin)
  if (! ok)
    error ("qelbor_envelope_test: %s", sprintf (varargin{:}));
  endif
endfunction
