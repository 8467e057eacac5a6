## -*- texinfo -*-
## qelbor_package_test ("install", WORK, VERSION, TARBALL)
## qelbor_package_test ("use", WORK, VERSION, MEXDIR, FIXTUREDIR)
##
## The Octave side of the test octave_package, one stage per fresh Octave
## process. Every pkg call goes to a prefix and package lists under WORK,
## never to the user's own, which are checked unchanged at the end.
##  - "install": pkg install TARBALL, as a user types it.
##  - "use": pkg load qelbor; help Qelbor and help QelborInfo; every call that
##    the fixture program wrote down for the recordings of FIXTUREDIR, by the
##    package's Qelbor and by the build's in MEXDIR, the same to the bit, and
##    QelborInfo on each recording; pkg test qelbor; demo Qelbor; pkg
##    uninstall qelbor.
## Ends with an error (Octave's exit status 1) at the first fault.

function qelbor_package_test (stage, work, version, varargin)
  cd (work);   # pkg test writes fntests.log in the working directory
  users_file = fullfile (work, "user_lists.txt");
  switch (stage)
    case "install"
      users = user_lists ({pkg("local_list"), pkg("global_list")});
      save ("-text", users_file, "users");
      isolate (work);
      check (isempty (pkg ("list")), "the package lists under %s are not empty", work);
      pkg ("install", varargin{1});
      installed = pkg ("list");
      check (numel (installed) == 1 && strcmp (installed{1}.name, "qelbor")
             && strcmp (installed{1}.version, version),
             "pkg list after the install is not qelbor %s alone", version);
      printf ("installed: qelbor %s in %s\n", version, installed{1}.dir);
    case "use"
      isolate (work);
      use (work, version, varargin{:});
      load (users_file, "users");
      check (isequal (user_lists (users(1, :)), users), "the user's own package lists changed");
      printf ("the user's own package lists are untouched\n");
    otherwise
      error ("unknown stage '%s'", stage);
  endswitch
endfunction

function use (work, version, mexdir, fixturedir)
  cases = read_cases (fixturedir);
  recordings = unique ({cases.recording});

  ## The build's module first, then the package's in its place.
  addpath (mexdir);
  check (strcmp (which ("Qelbor"), fullfile (mexdir, "Qelbor.mex")), "Qelbor is not the build's module");
  [build_calls, build_infos] = call_all (cases, recordings);
  rmpath (mexdir);
  clear ("Qelbor", "QelborInfo");

  pkg load qelbor
  for name = {"Qelbor", "QelborInfo", "QelborEnvelope"}
    found = which (name{1});
    check (strncmp (found, work, numel (work)) && strcmp (found(end-3:end), ".mex"),
           "%s resolves to '%s', not to a MEX file of the package", name{1}, found);
  endfor
  printf ("loaded: %s\n", fileparts (which ("Qelbor")));

  check_help ("Qelbor", "[map, probes, t, analog, logic] = Qelbor(file, axis, first, count)", version);
  check_help ("QelborInfo", "info = QelborInfo(file)", version);
  check_help ("QelborEnvelope", "[edges, lo, hi, first, last, logicLo, logicHi] = QelborEnvelope(file, axis, first, count, width)", version);

  [calls, infos] = call_all (cases, recordings);
  for k = 1:numel (cases)
    a = build_calls(k);
    b = calls(k);
    what = sprintf ("case %s", cases(k).name);
    check (strcmp (b.printed, a.printed), "%s: printed '%s', the build's module '%s'", what, b.printed, a.printed);
    check (strcmp (b.error, a.error), "%s: error '%s', the build's module '%s'", what, b.error, a.error);
    check (numel (b.outputs) == numel (a.outputs), "%s: %d outputs, the build's module %d",
           what, numel (b.outputs), numel (a.outputs));
    for j = 1:numel (a.outputs)
      check (identical (b.outputs{j}, a.outputs{j}), "%s: output %d differs from the build's module's", what, j);
    endfor
  endfor
  for k = 1:numel (recordings)
    check (isequaln (infos(k), build_infos(k)), "QelborInfo of %s differs from the build's module's", recordings{k});
  endfor
  check (numel (cases) > 0, "no case in %s", fixturedir);
  printf ("%d calls of Qelbor and %d of QelborInfo: the package's and the build's modules agree bit for bit\n",
          numel (cases), numel (recordings));

  ## Each help file has tests of its own, and pkg test runs them all.
  blocks = 0;
  for name = {"Qelbor", "QelborInfo", "QelborEnvelope", "QelborPlot"}
    tests_file = file_in_loadpath ([name{1} ".m"]);
    own = numel (regexp (fileread (tests_file), '^%!(test|assert|error|fail|warning)', "lineanchors"));
    check (own > 0, "%s has no tests", tests_file);
    blocks += own;
  endfor
  out = evalc ("pkg test qelbor");
  printf ("%s", out);
  summary = regexp (out, 'Summary:\s*PASS\s+(\d+)\s+FAIL\s+(\d+)', "tokens", "once");
  check (! isempty (summary), "pkg test printed no summary");
  check (str2double (summary{1}) == blocks && str2double (summary{2}) == 0,
         "pkg test: %s passed, %s failed, of the %d tests of the help files", summary{1}, summary{2}, blocks);
  untested = regexp (out, '(\d+) \(of \d+\) \.m files have no tests', "tokens", "once");
  check (! isempty (untested) && strcmp (untested{1}, "0"), "pkg test finds files without tests");

  ## The demo, headless: it must run through and draw the traces and the bits.
  warning ("off", "Octave:gnuplot-graphics");
  graphics_toolkit ("gnuplot");
  set (0, "defaultfigurevisible", "off");
  out = evalc ("demo Qelbor");
  check (isempty (strfind (out, "failed")), "demo Qelbor failed:\n%s", out);
  drawn = numel (findobj (gcf, "type", "line"));
  check (drawn >= 6, "demo Qelbor drew %d lines, not the 3 analog traces and 3 logic bits", drawn);
  close all;
  printf ("demo Qelbor: %d lines drawn\n", drawn);

  pkg uninstall qelbor
  check (isempty (pkg ("list")), "qelbor is still listed after pkg uninstall");
  for dir = {"prefix", "archprefix"}
    check (! isfolder (fullfile (work, dir{1}, ["qelbor-" version])), "pkg uninstall left %s/qelbor-%s", dir{1}, version);
  endfor
  check (isempty (which ("Qelbor")), "Qelbor is still found after pkg uninstall: %s", which ("Qelbor"));
  printf ("uninstalled\n");
endfunction

## pkg's prefix and package lists, for this process: under WORK.
function isolate (work)
  pkg ("prefix", fullfile (work, "prefix"), fullfile (work, "archprefix"));
  pkg ("local_list", fullfile (work, "local_packages"));
  pkg ("global_list", fullfile (work, "global_packages"));
endfunction

## The package lists at PATHS, where pkg keeps them when told nothing, with
## a digest of each.
function lists = user_lists (paths)
  lists = paths;
  for k = 1:numel (paths)
    if (isfile (lists{k}))
      lists{2, k} = hash ("md5", fileread (lists{k}));
    else
      lists{2, k} = "absent";
    endif
  endfor
endfunction

## The calls written down by qelbor_octave_fixtures: "name recording nargin axis first count".
function cases = read_cases (dir)
  lines = strsplit (strtrim (fileread (fullfile (dir, "cases.txt"))), "\n");
  cases = struct ("name", {}, "recording", {}, "args", {});
  for k = 1:numel (lines)
    f = strsplit (strtrim (lines{k}), " ");
    args = {fullfile(dir, f{2})};
    for j = 2:str2double (f{3})
      args{j} = str2double (f{2 + j});
    endfor
    cases(end+1) = struct ("name", f{1}, "recording", args{1}, "args", {args});
  endfor
endfunction

function [calls, infos] = call_all (cases, recordings)
  calls = struct ("printed", {}, "error", {}, "outputs", {});
  for k = 1:numel (cases)
    calls(k) = call_qelbor (cases(k).args);
  endfor
  infos = struct ("error", {}, "info", {});
  for k = 1:numel (recordings)
    err = [];
    info = [];
    try
      info = QelborInfo (recordings{k});
    catch err
    end_try_catch
    infos(k).error = ifelse_message (err);
    infos(k).info = info;
  endfor
endfunction

## One call with five named outputs, as a user writes it: what it printed,
## the error it raised, the outputs it assigned.
function r = call_qelbor (args)
  err = [];
  r.printed = evalc ("try, [o1, o2, o3, o4, o5] = Qelbor (args{:}); catch err, end_try_catch");
  r.error = ifelse_message (err);
  r.outputs = {};
  if (exist ("o1", "var") == 1)
    r.outputs = {o1, o2, o3, o4, o5};
  endif
endfunction

function text = ifelse_message (err)
  text = "";
  if (! isempty (err))
    text = err.message;
  endif
endfunction

## Same class, size and kind, and the same bits.
function tf = identical (a, b)
  tf = (strcmp (class (a), class (b)) && isequal (size (a), size (b))
        && isreal (a) == isreal (b) && issparse (a) == issparse (b));
  if (tf && isa (a, "double"))
    tf = isequal (typecast (a(:), "uint64"), typecast (b(:), "uint64"));
  elseif (tf)
    tf = isequal (a, b);
  endif
endfunction

## help NAME shows the call and the project's version, and none of the tests.
function check_help (name, call, version)
  text = evalc (sprintf ("help %s", name));
  check (! isempty (strfind (text, call)), "help %s does not show '%s'", name, call);
  check (! isempty (strfind (text, sprintf ("Qelbor version %s.", version))), "help %s has no version line", name);
  check (isempty (strfind (text, "%!")), "help %s shows the package's tests", name);
  printf ("help %s: the call and version %s\n", name, version);
endfunction

function check (condition, varargin)
  if (! condition)
    error ("qelbor:package", varargin{:});
  endif
endfunction
