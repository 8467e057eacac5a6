## QelborInfo's tests, appended to the package's QelborInfo.m after the
## functions of test_recording.m.

%!test
%! file = write_file (recording_bytes ());
%! cleanup = onCleanup (@() delete (file));
%! info = QelborInfo (file);
%! assert (size (info), [1 2]);
%! assert ([info(1).present, info(1).points, info(1).pointsReadable, info(1).dataEndsEarly], [true 3 3 false]);
%! assert ([info(1).samplePeriod, info(1).zeroPoint, info(1).firstTime, info(1).lastTime], [0.25 1 -0.25 0.25]);
%! assert (info(1).analogChannels, [0 0]);
%! assert ([info(1).logicUnits, info(1).probes], [0 0]);
%! assert ([info(2).present, info(2).points], [false 0]);

%!test
%! ## Cut inside the last point: two points whole. The loop of the help, in
%! ## windows of one point, reads those and no window prints "Data Error.".
%! b = recording_bytes ();
%! file = write_file (b(1:end-1));
%! cleanup = onCleanup (@() delete (file));
%! info = QelborInfo (file);
%! assert ([info(1).points, info(1).pointsReadable, info(1).dataEndsEarly], [3 2 true]);
%! total = info(1).pointsReadable;
%! read = [];
%! for first = 0:1:total-1
%!   printed = evalc ("[map, probes, t, analog, logic] = Qelbor (file, 1, first, min (1, total - first));");
%!   assert (printed, "");
%!   read = [read; t, analog];
%! endfor
%! assert (read, [-0.25 -1; 0 4]);

%!error <QelborInfo: Not Wave file\.>
%! file = write_file (uint8 (repmat ("x", 1, 2000)));
%! cleanup = onCleanup (@() delete (file));
%! QelborInfo (file);
