## QelborEnvelope's tests, appended to the package's QelborEnvelope.m after
## the functions of test_recording.m. Points: analog -1, 4, 32766.5; logic
## words 5, 15, 65535 (bit 0: 1, 1, 1; bit 1: 0, 1, 1); at width 2 the
## pixels hold points 0 and 1, then 2.

%!test
%! file = write_file (recording_bytes ());
%! cleanup = onCleanup (@() delete (file));
%! [edges, lo, hi, first, last, logicLo, logicHi] = QelborEnvelope (file, 1, 0, 0, 2);
%! assert (edges, [0; 2; 3]);
%! assert ([lo, hi, first, last], [-1 4 -1 4; 32766.5 32766.5 32766.5 32766.5]);
%! assert (class (logicLo), "uint8");
%! assert (size (logicLo), [2 16]);
%! assert ([logicLo(:, 1:2), logicHi(:, 1:2)], uint8 ([1 0 1 1; 1 1 1 1]));

%!test
%! ## One pixel for each point: Qelbor's own outputs.
%! file = write_file (recording_bytes ());
%! cleanup = onCleanup (@() delete (file));
%! [map, probes, t, analog, logic] = Qelbor (file);
%! [edges, lo, hi, first, last, logicLo, logicHi] = QelborEnvelope (file, 1, 0, 3, 3);
%! assert ({lo, hi, first, last, logicLo, logicHi}, {analog, analog, analog, analog, logic, logic});

%!error <QelborEnvelope: Width parameter Error\.>
%! QelborEnvelope ("any.mem", 1, 0, 0, 0);

%!error <QelborEnvelope: The width must be from 1 to the window's 3 points, not 4\.>
%! file = write_file (recording_bytes ());
%! cleanup = onCleanup (@() delete (file));
%! QelborEnvelope (file, 1, 0, 0, 4);
