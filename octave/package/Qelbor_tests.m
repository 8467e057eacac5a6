## Qelbor's tests and its demo, appended to the package's Qelbor.m after the
## functions of test_recording.m.

%!test
%! file = write_file (recording_bytes ());
%! cleanup = onCleanup (@() delete (file));
%! [map, probes, t, analog, logic] = Qelbor (file);
%! expected_map = repmat ("0", 8, 16);
%! expected_map(1, 1) = "1";
%! assert (map, expected_map);
%! assert (probes, "1000");
%! assert (t, [-0.25; 0; 0.25]);
%! assert (analog, [-1; 4; 32766.5]);
%! ## Probe 0's four bits of each logic word; the probes not in use read 0.
%! assert (logic, uint8 ([1 0 1 0, zeros(1, 12); 1 1 1 1, zeros(1, 12); 1 1 1 1, zeros(1, 12)]));

%!test
%! ## A window, and one past the last point: the time goes on, the values are 0.
%! file = write_file (recording_bytes ());
%! cleanup = onCleanup (@() delete (file));
%! [map, probes, t, analog, logic] = Qelbor (file, 1, 1, 2);
%! assert ([t, analog], [0 4; 0.25 32766.5]);
%! assert (size (logic), [2 16]);
%! [map, probes, t, analog, logic] = Qelbor (file, 1, 2, 3);
%! assert ([t, analog], [0.25 32766.5; 0.5 0; 0.75 0]);
%! assert (logic(2:3, :), zeros (2, 16, "uint8"));

%!test
%! ## Cut inside the last point: its analog word is there, half its logic word.
%! b = recording_bytes ();
%! file = write_file (b(1:end-1));
%! cleanup = onCleanup (@() delete (file));
%! printed = evalc ("[map, probes, t, analog, logic] = Qelbor (file);");
%! assert (printed, "Data Error.\n");
%! assert (analog, [-1; 4; 32766.5]);
%! assert (logic(3, :), zeros (1, 16, "uint8"));

%!error <Qelbor: Can't open file\.> [map, probes, t, analog, logic] = Qelbor (fullfile (tempname (), "none.mem"))

%!demo
%! ## The recording that comes with the package: 50 ms of a capture at 10 us,
%! ## triggered at time 0. Unit 0 holds a 50 Hz sine, a step that decays and
%! ## noise, in volts; logic probe 0 the trigger, the sine's sign and a clock.
%! file = file_in_loadpath ("qelbor_demo.mem");
%! info = QelborInfo (file);
%! [map, probes, t, analog, logic] = Qelbor (file, 1, 0, info(1).pointsReadable);
%! names = arrayfun (@(u, c) sprintf ("u%dc%d", u, c), info(1).analogChannels(:, 1),
%!                   info(1).analogChannels(:, 2), "uniformoutput", false);
%! subplot (2, 1, 1);
%! plot (t, analog);
%! legend (names);
%! ylabel ("V");
%! title (sprintf ("time axis 1: %d points, %g s apart", numel (t), info(1).samplePeriod));
%! subplot (2, 1, 2);
%! plot (t, double (logic(:, 1:3)) + [0 1.5 3]);
%! set (gca, "ylim", [-0.5 4.5], "ytick", [0.5 2 3.5], "yticklabel", {"trigger", "sine > 0", "clock"});
%! xlabel ("time (s)");
%! title ("logic probe 0, bits 0 to 2");
