%QELBORENVELOPE  Per pixel column, the extremes of a window of a MEM recording.
%   [edges, lo, hi, first, last, logicLo, logicHi] = QelborEnvelope(file, axis, first, count, width)
%
%   Splits points first to first+count-1 of time axis `axis` of the
%   recording `file` into `width` pixel columns, point p going to column
%   floor((p - first) * width / count), and gives for each column what a
%   line chart of every point draws there: the first and last value, the
%   least and the greatest. A chart that draws each column's first, least,
%   greatest and last value as one polyline (QelborPlot) is the chart of
%   every point. Repeated calls on a file that has not changed reuse a
%   summary of it that the first large call builds, so that any later
%   window, of any size, reads little more than the points at its pixel
%   edges.
%
%     [edges, lo, hi] = QelborEnvelope('capture.mem', 1, 0, 0, 2000);       % all of axis 1, 2000 columns
%     [edges, lo, hi, first, last] = QelborEnvelope('capture.mem', 2, 5000, 1000, 100);
%
%   Inputs, all required, read as Qelbor reads them:
%     file    the recording's file name (char)
%     axis    which time axis: 1 or 2 (a fraction is cut off)
%     first   the first point, counted from 0 (cut to a whole number)
%     count   how many points (cut to a whole number); 0 means all points
%             from first to the end
%     width   the pixel columns, from 1 to the window's points (cut to a
%             whole number): one column per point at width = count
%   Inputs 2 to 5 may be of any real numeric class or logical; their first
%   element is used. Empty, complex, char, cell, struct and function-handle
%   values are refused, and so are NaN, and for first, count and width
%   values of 2^32 or more (Inf included).
%
%   Outputs, as many as asked for (up to seven):
%     edges    double, (width+1) x 1: column k (from 1) holds points
%              edges(k) to edges(k+1)-1, counted as first is; the last is
%              first + count
%     lo, hi   double, width x channels: each column's least and greatest
%              value of each analog channel, columns ordered as Qelbor's
%              analog; NaN values are skipped, as min and max skip them
%              (NaN where a pixel holds only NaN); 0 x 0 when the recording
%              has no analog channel
%     first, last  double, width x channels: the value at each column's
%              first and last point
%     logicLo, logicHi  uint8, width x 16 per logic unit: each column's
%              least and greatest bit, columns ordered as Qelbor's logic
%              (0/0, 1/1, or 0/1 where the bit changes inside the pixel);
%              0 x 0 double when there is no logic unit
%   Only points the file holds are in a column: columns past the end of the
%   data (a cut file, or count past the end of the axis) hold NaN and logic
%   0/0.
%
%   Errors, which end the call ("error: QelborEnvelope: ..."):
%     Parameter Error.          not five inputs, or more than seven outputs
%     Width parameter Error.    input 5 refused (width < 1, ...)
%     Number parameter Error.   input 4 refused (count < 0, ...)
%     Point parameter Error.    input 3 refused (first < 0, ...)
%     Time-axis Error.          input 2 refused (not 1 or 2, ...); with
%                               several bad inputs the highest-numbered
%                               one is named
%     File Error.               the file name is not a char array
%     Can't open file.          the file cannot be opened
%     Not Wave file., Not R4T0 MEM file., Time Axis Error., Memory Error.
%                               as Qelbor prints them
%     Data Error.               the axis has no points or no channels
%     The first point ... lies past the last point ...
%     The width must be from 1 to the window's N points, not M.
%     Can't read file at byte N: reason.   the system failed a read
%     The file changed since it was opened ...   it is being rewritten
%   A caller's try/catch sees every one of them. When the data section is
%   damaged or ends early, the call prints "Data Error." as Qelbor does and
%   returns, the columns past the damage holding NaN.
%
%   See also Qelbor, QelborInfo, QelborPlot.
%
%   Qelbor version @PROJECT_VERSION@.
