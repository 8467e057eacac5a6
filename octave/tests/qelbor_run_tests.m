## qelbor_run_tests (S, tests): runs each row {name, @function, argument} of
## TESTS as function (S, argument), a PASS or FAIL line each, then a summary;
## exits Octave with status 1 when any test failed.
function qelbor_run_tests (S, tests)
  failed = {};
  for k = 1:rows (tests)
    try
      feval (tests{k, 2}, S, tests{k, 3});
      printf ("PASS %s\n", tests{k, 1});
    catch err
      failed{end+1} = tests{k, 1};
      printf ("FAIL %s\n     %s\n", tests{k, 1}, strrep (err.message, "\n", "\n     "));
    end_try_catch
  endfor
  printf ("\n%d tests, %d passed, %d failed\n", rows (tests), rows (tests) - numel (failed), numel (failed));
  for k = 1:numel (failed)
    printf ("  failed: %s\n", failed{k});
  endfor
  if (! isempty (failed))
    exit (1);
  endif
endfunction
