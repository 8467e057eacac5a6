%QELBORINFO  What a MEM recording of the waveform recorder holds.
%   info = QelborInfo(file)
%
%   Reads the header, the info section and the block headers of the
%   recording `file` (never its samples: instant on a recording of any
%   size) and returns a 1 x 2 struct array, info(axis) for time axis 1
%   and 2, with the facts Qelbor's own readers find:
%
%     present         true when the recording has this time axis
%     points          the points the axis declares (0 when absent)
%     pointsReadable  those the data section holds whole, from point 0 on
%     dataEndsEarly   true when pointsReadable < points: a cut or damaged
%                     file, whose rows past pointsReadable Qelbor gives as 0
%     samplePeriod    seconds from one point to the next
%     zeroPoint       the point at time 0
%     firstTime       time of point 0 in seconds, as Qelbor's t gives it
%     lastTime        time of point points-1
%     analogChannels  n x 2, [unit channel] of each of Qelbor's analog
%                     columns, in column order (NaN for a column no channel
%                     fills)
%     logicUnits      1 x m, the logic units in the order of Qelbor's logic
%                     columns (16 per unit)
%     probes          the logic probes in use, as numbers 0 to 3
%     channelMap      char 8 x 16, Qelbor's channel map
%   A field that does not apply (an absent axis, the times of an axis
%   without points) is [].
%
%   Read a large recording window by window to the end of its data, which
%   on a cut file comes before the points it declares:
%
%     info = QelborInfo(file);
%     total = info(1).pointsReadable;
%     for first = 0:1e6:total-1
%       [map, probes, t, analog, logic] = Qelbor(file, 1, first, min(1e6, total - first));
%     end
%
%   Errors, which end the call ("error: QelborInfo: ..."), are Qelbor's
%   messages: Parameter Error. (not one input and at most one output),
%   File Error. (the name is not a char array), Can't open file., Not Wave
%   file. (also a file shorter than a recording's header), Not R4T0 MEM
%   file., Time Axis Error.  (no time axis can be read), Memory Error.
%   A caller's try/catch sees every one of them.
%
%   See also Qelbor.
%
%   Qelbor version @PROJECT_VERSION@.
