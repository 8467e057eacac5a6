%QELBOR  Load a MEM recording of the waveform recorder.
%   [map, probes, t, analog, logic] = Qelbor(file, axis, first, count)
%
%   Reads points first to first+count-1 of time axis `axis` of the recording
%   `file`. Exactly five outputs must be asked for.
%
%     [map, probes, t, analog, logic] = Qelbor('capture.mem');        % axis 1, every point
%     [map, probes, t, analog, logic] = Qelbor('capture.mem', 2);     % time axis 2
%     [map, probes, t, analog, logic] = Qelbor('capture.mem', 1, 5000, 1000);  % points 5000 to 5999
%
%   Inputs:
%     file    the recording's file name (char); required
%     axis    which time axis: 1 or 2 (a fraction is cut off: 1.7 reads
%             axis 1); default 1
%     first   the first point returned, counted from 0 (cut to a whole
%             number); default 0
%     count   how many points (cut to a whole number; 0.5 counts as "all");
%             default all points from first to the end
%   Inputs 2 to 4 may be of any real numeric class or logical; their first
%   element is used. Empty, complex, char, cell, struct and function-handle
%   values are refused, and so are NaN, and for first and count values of
%   2^32 or more (Inf included).
%
%   Outputs:
%     map     char, 8 x 16: map(u+1, c+1) is '1' when the recording has
%             analog channel c of unit u
%     probes  char, 1 x 4: probes(l+1) is '1' when logic probe l is in use
%     t       double, count x 1: the time of each point in seconds,
%             (point - the axis's zero point) x sample period
%     analog  double, count x channels: the scaled values, one column per
%             analog channel, ordered by unit and then by channel; 0 x 0
%             when the recording has none
%     logic   uint8, count x 16 per logic unit: 0 or 1; logic unit j (counted
%             from 0 in the recording's order), probe l, bit m is column
%             16*j + 4*l + m + 1; 0 x 0 double when there is no logic unit
%   When count reaches past the end of the recording, t goes on and the
%   analog and logic rows past the end are 0. At first equal to the number
%   of points, the outputs have zero rows (count rows of zeros when a count
%   is given).
%
%   Repeated calls on a file that has not changed reuse the list of its
%   blocks that earlier calls found (QELBOR_BLOCK_INDEX=0 turns this off).
%
%   Errors, which end the call ("error: Qelbor: ..."):
%     Parameter Error.          not exactly five outputs, no input or more
%                               than four
%     Time-axis Error.          input 2 refused (not 1 or 2, or a refused
%                               class or value)
%     Point parameter Error.    input 3 refused (first < 0, ...)
%     Number parameter Error.   input 4 refused (count <= 0, ...); with
%                               several bad inputs the highest-numbered one
%                               is named
%     File Error.               the file name is not a char array
%     Can't open file.          the file cannot be opened, or is a FIFO, a
%                               socket or a directory
%
%   Messages printed when the file is at fault; the call returns:
%     Not Wave file.            not a recorder file; no outputs
%     Not R4T0 MEM file.        a recorder file of another model or kind; no
%                               outputs
%     Time Axis Error.          the recording has no such time axis; no
%                               outputs
%     Data Error.               the data section is damaged or ends early
%                               (after "Memory Error." when the outputs could
%                               not be made): all five outputs, with what was
%                               read before the damage (the rest 0), or none
%   Nothing is printed and no outputs are assigned for a file shorter than
%   its header, a missing info section, or first greater than the number of
%   points.
%   When no outputs are assigned, Octave adds its own error
%   "element number 1 undefined in return list". A printed message is not an
%   error: capture it with evalc to detect it.
%
%   Qelbor version @PROJECT_VERSION@.
