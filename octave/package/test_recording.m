## The package's tests (pkg test qelbor, or test Qelbor and test QelborInfo),
## on a recording of three points written here byte by byte: time axis 1,
## 0.25 s apart, point 1 at time 0; analog channel 0 of unit 0, scaled as
## raw * 0.5 - 1; logic unit 0 with probe 0 alone in use. Each point is two
## words, the analog sample and then the logic word. The package appends
## these functions, then the file's own tests, to each help file.

%!function b = put (b, at, bytes)
%!  ## BYTES at offset AT of B, which grows with the fill byte 0xA5.
%!  b(end+1:at+numel (bytes)) = 165;
%!  b(at + (1:numel (bytes))) = bytes;
%!endfunction

%!function bytes = le (values, n)
%!  ## Each of VALUES as N little-endian bytes (a row each), two's complement
%!  ## when negative.
%!  bytes = mod (floor (mod (values(:), 2^(8*n)) ./ 256 .^ (0:n-1)), 256);
%!endfunction

%!function b = block (tag, selectors, len, parameter_offset, body)
%!  ## A block: its 16-byte header, its body, fill to a multiple of 16 bytes.
%!  b = put ([], 0, tag);
%!  b = put (b, 8, selectors);
%!  b = put (b, 12, [le(len, 2), le(parameter_offset, 2)]);
%!  b = put (b, 16, body);
%!  b(end+1:16 * ceil (max (numel (b), len) / 16)) = 165;
%!endfunction

%!function b = recording_bytes ()
%!  words = [0 5; 10 15; 65535 65535];       # point by point: analog, logic
%!  ## The time axis: a sub-block with the channel list, then its parameters.
%!  a = put ([], 0, "SXIIWEDT");
%!  a = put (a, 12, le (20 + 4 * 2, 2));
%!  a = put (a, 20, [1 165 0 0]);            # analog, unit 0, channel 0
%!  a = put (a, 24, [2 165 0 1]);            # logic, unit 0, probe mask 1
%!  p = 32;                                  # the parameters, at 16 + p
%!  a = put (a, p + 13, [le(25, 2), le(-2, 1)]);   # sample period 25e-2 s
%!  a = put (a, p + 35, le (3, 4));          # points
%!  a = put (a, p + 47, le (1, 8));          # the zero point
%!  a = put (a, p + 109, le (2 * 2, 2));     # twice the rows
%!  a = put (a, p + 111, le (2, 2));         # list entries
%!  axis1 = block ("SXIIWFMN", [165 165], 16 + numel (a), 16 + p, a);
%!  ## The analog channel's settings: gain 5e-1, offset -1, ratio 1000/1000,
%!  ## scale 1, scale offset 0.
%!  s = put ([], 49, [le(5, 4), le(-1, 1), le(-1, 4), 0, le(1000, 2), le(1, 4), 0, le(0, 4), 0]);
%!  analog = block ("SXACAWMN", [0 0], 16 + numel (s), 16, s);
%!  logic = block ("SXL_LWMN", [165 165], 48, 16, []);
%!  info = [put(repmat (165, 1, 32), 0, "LWBBWINF"), axis1, analog, logic];
%!  samples = reshape (le (words'(:), 2)', 1, []);
%!  d = put (repmat (165, 1, 80), 0, "LXIIWBLK");
%!  d = put (d, 8, 0);                       # time axis 1
%!  d = put (d, 12, le (80 + numel (samples), 4));
%!  d = put (d, 32, "SX__BLKP");
%!  d = put (d, 32 + 26, le (rows (words), 4));
%!  d = [d, samples];
%!  data = [put(repmat (165, 1, 32), 0, "LWBBWDAT"), d];
%!  h = repmat (165, 1, 1024);
%!  h = put (h, 0, "HW");
%!  h = put (h, 24, "R4T0");
%!  h = put (h, 48, "MEM");
%!  h = put (h, 512, "HM");
%!  h = put (h, 540, sprintf ("%08X", 1024));
%!  h = put (h, 564, sprintf ("%08X", 1024 + numel (info)));
%!  b = uint8 ([h, info, data]);
%!endfunction

%!function file = write_file (bytes)
%!  file = [tempname() ".mem"];
%!  fid = fopen (file, "w");
%!  fwrite (fid, bytes, "uint8");
%!  fclose (fid);
%!endfunction
