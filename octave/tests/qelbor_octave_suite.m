## -*- texinfo -*-
## qelbor_octave_suite (MEXDIR, FIXTUREDIR)
##
## The Octave-hosted tests of Qelbor, all in this one Octave process. Loads
## Qelbor.mex from MEXDIR and the recordings written by qelbor_octave_fixtures
## from FIXTUREDIR, calls Qelbor as a user does, and compares what it prints,
## the errors it raises and the five outputs (class, size, and every value bit
## for bit) with what the fixture program wrote. Exits with status 1 when a
## test fails.
##
## What Octave 7 does, as these tests pin it down:
##  - mexErrMsgTxt("Parameter Error.\n") raises an error whose message is
##    "Qelbor: Parameter Error." (the function's name in front, the final
##    newline dropped) and whose identifier is empty; at the prompt:
##    "error: Qelbor: Parameter Error.";
##  - mexPrintf text goes to the command window as it is (evalc captures it);
##  - a call that returns without assigning its outputs, requested as
##    [a, b, c, d, e] = Qelbor (...), raises "element number 1 undefined in
##    return list" after the module has returned, and assigns none of a..e
##    (variables that existed keep their values). Careful: [c{1:5}] = Qelbor
##    (...) raises nothing in Octave 7 and leaves undefined values in c, so
##    the tests use named outputs;
##  - 1 + 0i is narrowed to a real double by Octave before the call, so only
##    complex (1, 0) reaches the module as a complex input.

function qelbor_octave_suite (mexdir, fixturedir)
  addpath (mexdir);
  confirm_recursive_rmdir (false);
  found = which ("Qelbor");
  if (! strcmp (found, fullfile (mexdir, "Qelbor.mex")))
    error ("Qelbor resolves to '%s', not to the module in %s", found, mexdir);
  endif
  S.dir = fixturedir;
  S.cases = read_cases (fixturedir);

  tests = {};
  ## Every call the fixture program wrote down, with its expectation.
  for k = 1:numel (S.cases)
    c = S.cases(k);
    tests(end+1, :) = {sprintf("case %s: Qelbor(%s)", c.name, describe_args (c.args)), @t_case, c};
  endfor
  tests = [tests; message_tests(); argument_tests(S); other_tests()];

  qelbor_run_tests (S, tests);
endfunction

## ---------------------------------------------------------------------------
## Calling Qelbor

## One call, as a user writes it: [o1, ..., oN] = Qelbor (args{:}). Gives what
## it printed, the error it raised (if any), the outputs it assigned, and the
## open file descriptors of this process before and after.
function r = call_qelbor (nout, args)
  r = struct ("printed", "", "errored", false, "message", "", "identifier", "",
              "assigned", false, "outputs", {cell(1, nout)}, "fds_before", {{}}, "fds_after", {{}});
  names = arrayfun (@(k) sprintf ("o%d", k), 1:nout, "uniformoutput", false);
  if (nout == 0)
    code = "try, Qelbor (args{:}); catch err, end_try_catch";
  else
    code = sprintf ("try, [%s] = Qelbor (args{:}); catch err, end_try_catch", strjoin (names, ", "));
  endif
  err = [];
  r.fds_before = open_fds ();
  r.printed = evalc (code);
  r.fds_after = open_fds ();
  if (! isempty (err))
    r.errored = true;
    r.message = err.message;
    r.identifier = err.identifier;
  endif
  r.assigned = nout > 0 && exist ("o1", "var") == 1;
  for k = 1:nout
    if (exist (names{k}, "var") == 1)
      r.outputs{k} = eval (names{k});
    endif
  endfor
endfunction

## The targets of this process's open file descriptors.
function targets = open_fds ()
  names = readdir (sprintf ("/proc/%d/fd", getpid ()));
  targets = {};
  for k = 1:numel (names)
    if (any (strcmp (names{k}, {".", ".."})))
      continue;
    endif
    ## The descriptor readdir itself used is gone by now: readlink fails on it.
    [t, status] = readlink (sprintf ("/proc/%d/fd/%s", getpid (), names{k}));
    if (status == 0)
      targets{end+1} = t;
    endif
  endfor
  targets = sort (targets);
endfunction

## Nothing was left open by the call, and the recording is not among the open files.
function check_closed (r, path)
  check (numel (r.fds_after) == numel (r.fds_before),
         "open files: %d before the call, %d after", numel (r.fds_before), numel (r.fds_after));
  if (nargin > 1)
    check (! any (strcmp (r.fds_after, canonicalize_file_name (path))), "%s is still open", path);
  endif
endfunction

## ---------------------------------------------------------------------------
## Expectations written by the fixture program

function cases = read_cases (dir)
  fid = fopen (fullfile (dir, "cases.txt"), "r");
  if (fid < 0)
    error ("no cases.txt in %s: run qelbor_octave_fixtures first", dir);
  endif
  cases = struct ("name", {}, "recording", {}, "args", {});
  line = fgetl (fid);
  while (ischar (line))
    f = strsplit (strtrim (line), " ");
    n = str2double (f{3});
    args = {fullfile(dir, f{2})};
    for k = 2:n
      args{k} = str2double (f{2 + k});
    endfor
    cases(end+1) = struct ("name", f{1}, "recording", fullfile (dir, f{2}), "args", {args});
    line = fgetl (fid);
  endwhile
  fclose (fid);
endfunction

function e = read_expect (dir, name)
  fid = fopen (fullfile (dir, [name ".expect"]), "r", "ieee-le");
  if (fid < 0)
    error ("no expectation %s.expect", name);
  endif
  magic = fread (fid, [1 4], "uint8=>char");
  check (strcmp (magic, "QXP1"), "%s.expect is not an expectation file", name);
  n = fread (fid, 1, "uint32");
  e.printed = fread (fid, [1 n], "uint8=>char");
  for k = 1:5
    s.kind = fread (fid, 1, "uint8");
    dims = fread (fid, [1 2], "uint32");
    s.dims = dims;
    count = prod (dims);
    switch (s.kind)
      case 0
        s.data = [];
      case 1
        s.data = reshape (fread (fid, count, "uint8=>char"), dims);
      case 2
        s.data = reshape (fread (fid, count, "uint64=>uint64"), dims);   # the bits of the doubles
      case 3
        s.data = reshape (fread (fid, count, "uint8=>uint8"), dims);
    endswitch
    e.slots(k) = s;
  endfor
  fclose (fid);
endfunction

## The call's outputs and printed text are exactly those expected.
function check_outputs (r, e)
  check (same_text (r.printed, e.printed), "printed %s, expected %s", quote (r.printed), quote (e.printed));
  kinds = [e.slots.kind];
  if (all (kinds == 0))
    check (r.errored && strcmp (r.message, "element number 1 undefined in return list"),
           "expected no output assigned (Octave: 'element number 1 undefined in return list'), got %s",
           ifelse_text (r.errored, r.message, "five outputs"));
    check (! r.assigned, "an output was assigned");
    return;
  endif
  check (! r.errored, "the call raised '%s'", r.message);
  names = {"map", "probes", "t", "analog", "logic"};
  for k = 1:5
    s = e.slots(k);
    a = r.outputs{k};
    what = sprintf ("output %d (%s)", k, names{k});
    check (isequal (size (a), s.dims), "%s is %s, expected %s", what, mat2str (size (a)), mat2str (s.dims));
    switch (s.kind)
      case 1
        check (ischar (a), "%s is of class %s, expected char", what, class (a));
        if (! isequal (a, s.data))
          error ("%s is\n%s\nexpected\n%s", what, a, s.data);
        endif
      case 2
        check (isa (a, "double") && isreal (a) && ! issparse (a),
               "%s is %s, expected a full real double", what, class_text (a));
        bits = typecast (a(:), "uint64");
        bad = find (bits != s.data(:), 1);
        if (! isempty (bad))
          error ("%s differs at element %d of %d: %.17g (0x%s), expected %.17g (0x%s)", what, bad, numel (a),
                 a(bad), dec2hex (bits(bad), 16), typecast (s.data(bad), "double"), dec2hex (s.data(bad), 16));
        endif
      case 3
        check (isa (a, "uint8") && isreal (a), "%s is %s, expected uint8", what, class_text (a));
        bad = find (a(:) != s.data(:), 1);
        if (! isempty (bad))
          error ("%s differs at element %d of %d: %d, expected %d", what, bad, numel (a), a(bad), s.data(bad));
        endif
    endswitch
  endfor
endfunction

## An expectation cut down to rows first+1 .. first+count of its time,
## analog and logic outputs.
function e = expect_rows (e, first, count)
  for k = 3:5
    s = e.slots(k);
    if (s.kind != 0 && s.dims(1) > 0)
      s.data = s.data(first + (1:count), :);
      s.dims(1) = count;
      e.slots(k) = s;
    endif
  endfor
endfunction

## ---------------------------------------------------------------------------
## The tests

function t_case (S, c)
  e = read_expect (S.dir, c.name);
  r = call_qelbor (5, c.args);
  check_outputs (r, e);
  check_closed (r, c.recording);
endfunction

## Every message a recording can make the module print, exactly as the user
## sees it in the command window, and what then happens to the outputs.
function tests = message_tests ()
  rows = {
    "short.mem",       "",                      "none"
    "not_wave.mem",    "Not Wave file.\n",      "none"
    "no_hm.mem",       "Not Wave file.\n",      "none"
    "not_r4t.mem",     "Not R4T0 MEM file.\n",  "none"
    "not_mem.mem",     "Not R4T0 MEM file.\n",  "none"
    "no_info_tag.mem", "",                      "none"
    "bad_offset.mem",  "",                      "none"
    "no_points.mem",   "Data Error.\n",         "none"
    "no_channels.mem", "Data Error.\n",         "none"
    "no_data_tag.mem", "Data Error.\n",         "five"
    "backward.mem",    "Data Error.\n",         "five"
    "truncated.mem",   "Data Error.\n",         "five"
  };
  tests = cell (0, 3);
  for k = 1:size (rows, 1)
    tests(end+1, :) = {sprintf("message: %s prints %s, %s assigned", rows{k, 1}, quote (rows{k, 2}), rows{k, 3}), ...
                       @t_message, {rows{k, 1}, {}, rows{k, 2}, rows{k, 3}}};
  endfor
  tests(end+1, :) = {"message: time axis 2 of a one-axis recording prints \"Time Axis Error. \\n\"", ...
                     @t_message, {"twologic.mem", {2}, "Time Axis Error. \n", "none"}};
  tests(end+1, :) = {"message: a first point past the recording prints nothing, none assigned", ...
                     @t_message, {"mixed.mem", {1, 17}, "", "none"}};
endfunction

function t_message (S, a)
  [file, extra, printed, outputs] = a{:};
  path = fullfile (S.dir, file);
  o1 = "kept";   # an output variable that exists before a failed call keeps its value
  r = call_qelbor (5, [{path}, extra]);
  check (same_text (r.printed, printed), "printed %s, expected %s", quote (r.printed), quote (printed));
  if (strcmp (outputs, "none"))
    check (r.errored && strcmp (r.message, "element number 1 undefined in return list") && isempty (r.identifier),
           "expected Octave's 'element number 1 undefined in return list', got %s",
           ifelse_text (r.errored, r.message, "outputs"));
  else
    check (! r.errored, "the call raised '%s'", r.message);
    check (all (cellfun (@(x) ! isempty (x), r.outputs(1:3))), "the outputs are not all there");
  endif
  check_closed (r, path);
endfunction

## Bad arguments from the Octave side, and the argument classes Octave sends
## that are accepted.
function tests = argument_tests (S)
  M = fullfile (S.dir, "mixed.mem");
  missing = fullfile (S.dir, "no such file.mem");
  P = "Parameter Error."; F = "File Error."; O = "Can't open file.";
  A = "Time-axis Error."; T = "Point parameter Error."; N = "Number parameter Error.";
  st = struct ("a", 1);
  fh = @sin;
  ## {description, nout, args, message}
  bad = {
    "no input",                          5, {},                          P
    "no output",                         0, {M},                         P
    "one output",                        1, {M},                         P
    "four outputs",                      4, {M},                         P
    "six outputs",                       6, {M},                         P
    "five inputs",                       5, {M, 1, 0, 1, 1},             P
    "six outputs and bad inputs",        6, {42, NaN, NaN, NaN},         P
    "five bad inputs",                   5, {42, NaN, NaN, NaN, NaN},    P
    "numeric file name",                 5, {42},                        F
    "cell file name",                    5, {{M}},                       F
    "struct file name",                  5, {st},                        F
    "logical file name",                 5, {true},                      F
    "empty double file name",            5, {[]},                        F
    "uint8 file name",                   5, {uint8(M)},                  F
    "function handle file name",         5, {fh},                        F
    "missing file",                      5, {missing},                   O
    "empty file name",                   5, {""},                        O
    "a directory",                       5, {S.dir},                     O
    "file name with a NUL",              5, {[M char(0) ".bak"]},        O
    "axis empty",                        5, {M, []},                     A
    "axis empty row",                    5, {M, zeros(1, 0)},            A
    "axis complex (1,0)",                5, {M, complex(1, 0)},          A
    "axis complex",                      5, {M, 1 + 1i},                 A
    "axis char",                         5, {M, "1"},                    A
    "axis cell",                         5, {M, {1}},                    A
    "axis struct",                       5, {M, st},                     A
    "axis function handle",              5, {M, fh},                     A
    "axis NaN",                          5, {M, NaN},                    A
    "axis NA",                           5, {M, NA},                     A
    "axis single NaN",                   5, {M, single(NaN)},            A
    "axis Inf",                          5, {M, Inf},                    A
    "axis -Inf",                         5, {M, -Inf},                   A
    "axis 0",                            5, {M, 0},                      A
    "axis 0.999",                        5, {M, 0.999},                  A
    "axis 2.5",                          5, {M, 2.5},                    A
    "axis 3",                            5, {M, 3},                      A
    "axis int32 3",                      5, {M, int32(3)},               A
    "axis int8 0",                       5, {M, int8(0)},                A
    "axis logical false",                5, {M, false},                  A
    "axis first element 0",              5, {M, [0 1]},                  A
    "first empty",                       5, {M, 1, []},                  T
    "first complex (0,0)",               5, {M, 1, complex(0, 0)},       T
    "first char",                        5, {M, 1, "0"},                 T
    "first cell",                        5, {M, 1, {0}},                 T
    "first struct",                      5, {M, 1, st},                  T
    "first function handle",             5, {M, 1, fh},                  T
    "first NaN",                         5, {M, 1, NaN},                 T
    "first Inf",                         5, {M, 1, Inf},                 T
    "first -Inf",                        5, {M, 1, -Inf},                T
    "first 2^32",                        5, {M, 1, 2^32},                T
    "first uint64 2^32",                 5, {M, 1, uint64(2)^32},        T
    "first -0.5",                        5, {M, 1, -0.5},                T
    "first int32 -1",                    5, {M, 1, int32(-1)},           T
    "first single Inf",                  5, {M, 1, single(Inf)},         T
    "count empty",                       5, {M, 1, 0, []},               N
    "count complex (1,0)",               5, {M, 1, 0, complex(1, 0)},    N
    "count char",                        5, {M, 1, 0, "1"},              N
    "count cell",                        5, {M, 1, 0, {1}},              N
    "count struct",                      5, {M, 1, 0, st},               N
    "count function handle",             5, {M, 1, 0, fh},               N
    "count NaN",                         5, {M, 1, 0, NaN},              N
    "count Inf",                         5, {M, 1, 0, Inf},              N
    "count 2^32",                        5, {M, 1, 0, 2^32},             N
    "count uint64 max",                  5, {M, 1, 0, intmax("uint64")}, N
    "count 0",                           5, {M, 1, 0, 0},                N
    "count -1",                          5, {M, 1, 0, -1},               N
    "count int8 0",                      5, {M, 1, 0, int8(0)},          N
    "count logical false",               5, {M, 1, 0, false},            N
    "count single -Inf",                 5, {M, 1, 0, single(-Inf)},     N
    "axis sparse [0 2]",                 5, {M, sparse([0 2])},          A
    "first sparse [-1 0]",               5, {M, 1, sparse([-1 0])},      T
    "count sparse [0 3]",                5, {M, 1, 0, sparse([0 3])},    N
    "count sparse zeros",                5, {M, 1, 0, sparse(1, 2)},     N
    "order: all four bad",               5, {42, 0, -1, 0},              N
    "order: inputs 1-3 bad",             5, {42, 0, -1},                 T
    "order: inputs 1-2 bad",             5, {42, 0},                     A
    "order: missing file, bad axis",     5, {missing, NaN, 0, 1},        A
  };
  tests = cell (0, 3);
  for k = 1:size (bad, 1)
    tests(end+1, :) = {sprintf("argument: %s gives \"%s\"", bad{k, 1}, bad{k, 4}), @t_bad_argument, bad(k, 2:4)};
  endfor

  ## {description, args, expectation, first, count}: the outputs of the named
  ## case, or its rows first+1 .. first+count.
  good = {
    "axis int32 2",                   {M, int32(2)},             "mixed_axis2", [], []
    "axis int8 2",                    {M, int8(2)},              "mixed_axis2", [], []
    "axis uint8 2",                   {M, uint8(2)},             "mixed_axis2", [], []
    "axis int16 2",                   {M, int16(2)},             "mixed_axis2", [], []
    "axis uint16 2",                  {M, uint16(2)},            "mixed_axis2", [], []
    "axis uint32 2",                  {M, uint32(2)},            "mixed_axis2", [], []
    "axis int64 2",                   {M, int64(2)},             "mixed_axis2", [], []
    "axis uint64 2",                  {M, uint64(2)},            "mixed_axis2", [], []
    "axis single 2",                  {M, single(2)},            "mixed_axis2", [], []
    "axis single 1.5",                {M, single(1.5)},          "mixed_axis1", [], []
    "axis logical true",              {M, true},                 "mixed_axis1", [], []
    "axis first element 2 of [2 1]",  {M, [2 1]},                "mixed_axis2", [], []
    "axis 2 as a 2x2 matrix",         {M, [2 0; 0 0]},           "mixed_axis2", [], []
    "axis 1 + 0i (Octave makes it real)", {M, 1 + 0i},           "mixed_axis1", [], []
    "first logical false",            {M, 1, false},             "mixed_all",   [], []
    "first -0",                       {M, 1, -0},                "mixed_all",   [], []
    "first int32, count uint16",      {M, 1, int32(5), uint16(7)}, "mixed_window", [], []
    "first single, count single",     {M, 1, single(5), single(7)}, "mixed_window", [], []
    "count first element of [7 100]", {M, 1, 5, [7 100]},        "mixed_window", [], []
    "count 0.5 (all points)",         {M, 1, 0, 0.5},            "mixed_all",   [], []
    "count 1.5",                      {M, 1, 0, 1.5},            "mixed_all",   0, 1
    "all logical true",               {M, true, true, true},     "mixed_all",   1, 1
    "first uint64, count int64",      {M, 1, uint64(3), int64(4)}, "mixed_all", 3, 4
    "axis sparse [2 0]",              {M, sparse([2 0])},        "mixed_axis2", [], []
    "first sparse [0 5]",             {M, 1, sparse([0 5])},     "mixed_all",   [], []
    "count sparse logical [1 0]",     {M, 1, 0, sparse([true false])}, "mixed_all", 0, 1
  };
  for k = 1:size (good, 1)
    tests(end+1, :) = {sprintf("argument: %s is accepted", good{k, 1}), @t_good_argument, good(k, 2:5)};
  endfor
  ## Accepted counts past the recording: nothing printed, no outputs.
  silent = {
    "first 2^32 - 1",                 {M, 1, 2^32 - 1}
    "first 2^32 - 0.5",               {M, 1, 2^32 - 0.5}
    "first 2^31",                     {M, 1, 2^31}
    "first uint32 max",               {M, 1, intmax("uint32")}
  };
  for k = 1:size (silent, 1)
    tests(end+1, :) = {sprintf("argument: %s is accepted (past the end: no outputs)", silent{k, 1}), ...
                       @t_silent_argument, silent(k, 2)};
  endfor
endfunction

function t_bad_argument (S, a)
  [nout, args, message] = a{:};
  o1 = "kept";
  r = call_qelbor (nout, args);
  check (r.errored, "no error raised");
  check (strcmp (r.message, ["Qelbor: " message]), "error '%s', expected 'Qelbor: %s'", r.message, message);
  check (isempty (r.identifier), "error identifier '%s', expected none", r.identifier);
  check (isempty (r.printed), "printed %s before the error", quote (r.printed));
  check (! r.assigned, "an output was assigned");
  check_closed (r);
endfunction

function t_good_argument (S, a)
  [args, name, first, count] = a{:};
  e = read_expect (S.dir, name);
  if (! isempty (first))
    e = expect_rows (e, first, count);
  endif
  r = call_qelbor (5, args);
  check_outputs (r, e);
  check_closed (r, args{1});
endfunction

function t_silent_argument (S, a)
  r = call_qelbor (5, a{1});
  check (isempty (r.printed), "printed %s", quote (r.printed));
  check (r.errored && strcmp (r.message, "element number 1 undefined in return list"),
         "expected no outputs, got %s", ifelse_text (r.errored, r.message, "outputs"));
  check_closed (r, a{1}{1});
endfunction

function tests = other_tests ()
  tests = {
    "windowed reads of the large recording equal the rows of the whole read", @t_windows, []
    "a file name with spaces and non-ASCII characters", @t_unusual_name, []
    "calls carry nothing over: a failed call, then another axis, then the default", @t_no_carry_over, []
    "the outputs are the caller's own: changing one changes no later result", @t_outputs_owned, []
    "many calls leave no file open", @t_many_calls, []
    "the module unloads and loads again", @t_reload, []
    "a FIFO gives \"Can't open file.\" at once", @t_fifo, []
    "clear Qelbor closes the file of a call a failed allocation ended", @t_clear_after_ended_call, []
    "Qelbor is a MEX file to Octave", @t_module_file, []
  };
endfunction

function t_windows (S, ~)
  path = fullfile (S.dir, "large.mem");
  whole = read_expect (S.dir, "large_all");
  total = whole.slots(3).dims(1);
  ## first point, count: block edges, buffer-sized spans, the last point
  windows = [0 1; 0 total; 999 2; 1000 1; total-1 1; 10922 10923; 21845 1; 32767 2; 5000 30000; 39000 1000];
  for k = 1:rows (windows)
    first = windows(k, 1); count = windows(k, 2);
    r = call_qelbor (5, {path, 1, first, count});
    try
      check_outputs (r, expect_rows (whole, first, count));
    catch err
      error ("window (%d, %d): %s", first, count, err.message);
    end_try_catch
    check_closed (r, path);
  endfor
endfunction

function t_unusual_name (S, ~)
  d = tempname ();
  mkdir (d);
  cleanup = onCleanup (@() rmdir (d, "s"));
  path = fullfile (d, "Messung 2024 – Prüfstand é.mem");
  [ok, msg] = copyfile (fullfile (S.dir, "mixed.mem"), path);
  check (ok, "cannot copy the recording: %s", msg);
  r = call_qelbor (5, {path});
  check_outputs (r, read_expect (S.dir, "mixed_all"));
  check_closed (r, path);
  delete (path);
endfunction

function t_no_carry_over (S, ~)
  M = fullfile (S.dir, "mixed.mem");
  r = call_qelbor (5, {M, 2, 3, 4});
  check_outputs (r, read_expect (S.dir, "mixed_axis2_window"));
  r = call_qelbor (5, {fullfile(S.dir, "not_wave.mem")});
  check (same_text (r.printed, "Not Wave file.\n"), "printed %s", quote (r.printed));
  r = call_qelbor (5, {M, NaN});
  check (r.errored, "NaN accepted");
  r = call_qelbor (5, {M});
  check_outputs (r, read_expect (S.dir, "mixed_all"));
  r = call_qelbor (5, {M, 2});
  check_outputs (r, read_expect (S.dir, "mixed_axis2"));
  r = call_qelbor (5, {M});
  check_outputs (r, read_expect (S.dir, "mixed_all"));
  check_closed (r, M);
endfunction

function t_outputs_owned (S, ~)
  M = fullfile (S.dir, "mixed.mem");
  e = read_expect (S.dir, "mixed_all");
  [map, probes, t, analog, logic] = Qelbor (M);
  map(:) = "x"; probes(:) = "x"; t(:) = -1; analog(:) = -1; logic(:) = 7;
  r = call_qelbor (5, {M});
  check_outputs (r, e);
endfunction

function t_many_calls (S, ~)
  before = open_fds ();
  M = fullfile (S.dir, "mixed.mem");
  for k = 1:200
    [map, probes, t, analog, logic] = Qelbor (M, 1 + mod (k, 2));
    evalc ("[map, probes, t, analog, logic] = Qelbor (fullfile (S.dir, 'truncated.mem'));");
    try
      evalc ("[map, probes, t, analog, logic] = Qelbor (fullfile (S.dir, 'not_wave.mem'));");
    catch
    end_try_catch
    try
      [map, probes, t, analog, logic] = Qelbor (M, NaN);
    catch
    end_try_catch
  endfor
  after = open_fds ();
  check (numel (after) == numel (before), "open files: %d before, %d after 800 calls", numel (before), numel (after));
endfunction

function t_reload (S, ~)
  clear ("Qelbor");
  r = call_qelbor (5, {fullfile(S.dir, "twologic.mem")});
  check_outputs (r, read_expect (S.dir, "twologic_all"));
endfunction

function t_fifo (S, ~)
  d = tempname ();
  mkdir (d);
  cleanup = onCleanup (@() rmdir (d, "s"));
  fifo = fullfile (d, "fifo.mem");
  [status, msg] = mkfifo (fifo, 600);
  check (status == 0, "cannot make a FIFO: %s", msg);
  ## Without a writer an open that waits never returns: CTest's timeout ends it.
  r = call_qelbor (5, {fifo});
  check (r.errored && strcmp (r.message, "Qelbor: Can't open file."),
         "expected 'Qelbor: Can't open file.', got %s", ifelse_text (r.errored, r.message, "outputs"));
  check (isempty (r.printed), "printed %s", quote (r.printed));
  check_closed (r);
endfunction

## Octave ends a call whose output it cannot allocate, past the module's own
## close. The address space is cut to a little above what Octave uses, so that
## an output of some hundred MiB, well inside the machine's memory, cannot be
## had.
function t_clear_after_ended_call (S, ~)
  M = fullfile (S.dir, "mixed.mem");
  path = canonicalize_file_name (M);
  [soft, hard] = address_space_limit ();
  for round = 1:4
    limit = min ([(vm_size_kib () + 128 * 1024) * 1024, soft, hard]);
    set_address_space_limit (limit, hard);
    unwind_protect
      r = call_qelbor (5, {M, 1, 0, 2^23});
    unwind_protect_cleanup
      set_address_space_limit (soft, hard);
    end_unwind_protect
    check (r.errored && ! isempty (regexp (r.message, "failed to allocate|out of memory", "once")),
           "round %d: expected Octave's allocation error, got %s", round,
           ifelse_text (r.errored, r.message, "outputs"));
    check (any (strcmp (r.fds_after, path)), "round %d: the ended call left the recording closed", round);
    clear ("Qelbor");
    check (! any (strcmp (open_fds (), path)), "round %d: the recording is open after clear Qelbor", round);
  endfor
endfunction

function kib = vm_size_kib ()
  status = fileread (sprintf ("/proc/%d/status", getpid ()));
  kib = str2double (regexp (status, 'VmSize:\s*(\d+)', "tokens", "once"){1});
endfunction

## This process's address-space limit in bytes (Inf for none), through
## util-linux's prlimit.
function [soft, hard] = address_space_limit ()
  [status, out] = system (sprintf ("prlimit --pid %d --as --noheadings --raw --output=SOFT,HARD", getpid ()));
  check (status == 0, "prlimit failed: %s", out);
  f = strsplit (strtrim (out));
  soft = limit_value (f{1});
  hard = limit_value (f{2});
endfunction

function set_address_space_limit (soft, hard)
  [status, out] = system (sprintf ("prlimit --pid %d --as=%s:%s", getpid (), limit_text (soft), limit_text (hard)));
  check (status == 0, "prlimit failed: %s", out);
endfunction

function v = limit_value (text)
  if (strcmp (text, "unlimited"))
    v = Inf;
  else
    v = str2double (text);
  endif
endfunction

function text = limit_text (v)
  if (isinf (v))
    text = "unlimited";
  else
    text = sprintf ("%d", v);
  endif
endfunction

function t_module_file (S, ~)
  check (exist ("Qelbor") == 3, "Qelbor is not a MEX file to Octave (exist gives %d)", exist ("Qelbor"));
endfunction

## ---------------------------------------------------------------------------
## Helpers

function check (condition, varargin)
  if (! condition)
    error ("qelbor:check", varargin{:});
  endif
endfunction

function tf = same_text (a, b)
  tf = numel (a) == numel (b) && all (a(:) == b(:));
endfunction

function s = quote (text)
  s = ["\"" strrep(strrep (text, "\\", "\\\\"), "\n", "\\n") "\""];
endfunction

function s = ifelse_text (condition, a, b)
  if (condition)
    s = ["'" a "'"];
  else
    s = b;
  endif
endfunction

function s = class_text (a)
  s = class (a);
  if (! isreal (a))
    s = ["complex " s];
  endif
  if (issparse (a))
    s = ["sparse " s];
  endif
endfunction

function s = describe_args (args)
  parts = {["'" args{1} "'"]};
  for k = 2:numel (args)
    parts{end+1} = num2str (args{k}, 17);
  endfor
  s = strjoin (parts, ", ");
  s = strrep (s, fileparts (args{1}), "...");
endfunction
