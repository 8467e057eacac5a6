% A MEM recording loaded with fread, as a capable user would write it: the
% whole of one time axis, block by block, scaled column by column. The
% benchmark's yardstick for Qelbor.mex, and checked to give the same five
% arrays bit for bit.
%
%   [map, probes, t, analog, logic] = fread_loader(file, axis)
function [map, probes, t, analog, logic] = fread_loader(file, axis)
  if nargin < 2
    axis = 1;
  end
  fid = fopen(file, 'r', 'ieee-le');
  if fid < 0
    error('fread_loader: cannot open %s', file);
  end
  closer = onCleanup(@() fclose(fid));

  head = fread(fid, 1024, '*uint8')';
  if numel(head) < 1024 || ~strcmp(char(head([1:2, 513:514, 25:27, 49:51])), 'HWHMR4TMEM')
    error('fread_loader: %s is not a MEM recording', file);
  end
  infoAt = sscanf(char(head(541:548)), '%x');
  dataAt = sscanf(char(head(565:572)), '%x');

  % The info section: 16-byte block headers; the selected axis's block, then
  % the settings of every channel, found by unit and channel.
  fseek(fid, infoAt + 32, 'bof');
  axes = 0;
  settings = zeros(0, 6);   % key, gain, offset, ratio, scale, scale offset
  while ftell(fid) + 16 <= dataAt
    h = fread(fid, 16, '*uint8')';
    tag = char(h(1:8));
    len = double(typecast(h(13:14), 'uint16'));
    p = double(typecast(h(15:16), 'uint16')) - 16;   % the parameters, from the body's start
    if strcmp(tag, 'SXIIWFMN')
      body = fread(fid, ceil(len / 16) * 16 - 16, '*uint8')';
      axes = axes + 1;
      if axes == axis
        period = d3(body(p + 14:p + 16));
        total = double(typecast(body(p + 36:p + 39), 'uint32'));
        zero = typecast(body(p + 48:p + 55), 'int64');
        count = double(typecast(body(p + 112:p + 113), 'uint16'));
        list = 20;
        if body(10) == 98   % "b": the list is in the second sub-block
          list = ceil(double(typecast(body(13:14), 'uint16')) / 16) * 16 - 16 + 20;
        end
        entries = reshape(body(list + 1:list + 4 * count), 4, count)';
      end
    elseif strcmp(tag, 'SXACAWMN')
      body = fread(fid, ceil(len / 16) * 16 - 16, '*uint8')';
      settings(end + 1, :) = [double(h(9)) * 16 + double(h(10)), d5(body(p + 50:p + 54)), ...
                              d5(body(p + 55:p + 59)), double(typecast(body(p + 60:p + 61), 'uint16')) / 1000, ...
                              d5(body(p + 62:p + 66)), d5(body(p + 67:p + 71))];
    elseif strcmp(tag, 'SXL_LWMN')
      fseek(fid, ceil(len / 16) * 16 - 16, 'cof');
    end
  end
  if axes < axis
    error('fread_loader: %s has no time axis %d', file, axis);
  end

  % One row per sample word of a point: groups of eight become eight analog rows.
  kind = []; unit = []; channel = [];
  for e = 1:size(entries, 1)
    k = double(typecast(entries(e, 1), 'int8'));
    n = 1 + 7 * (k == 17);
    kind(end + 1:end + n) = k;
    unit(end + 1:end + n) = double(entries(e, 3));
    channel(end + 1:end + n) = double(entries(e, 4)) + (0:n - 1);
  end
  rows = numel(kind);
  analogRows = find(kind == 1 | kind == 17);
  logicRows = find(kind == 2);
  keys = unit(analogRows) * 16 + channel(analogRows);
  column = arrayfun(@(key) sum(keys < key), keys) + 1;   % by unit, then channel
  scaling = zeros(numel(analogRows), 5);
  map = repmat('0', 8, 16);
  for i = 1:numel(analogRows)
    s = find(settings(:, 1) == keys(i), 1);
    scaling(i, :) = settings(s, 2:6);
    map(unit(analogRows(i)) + 1, channel(analogRows(i)) + 1) = '1';
  end
  probes = '0000';
  for r = logicRows
    probes(bitget(channel(r), 1:4) == 1) = '1';
  end

  t = double((int64(0):int64(total - 1))' - zero) * period;
  analog = zeros(total, numel(analogRows));
  logic = zeros(total, 16 * numel(logicRows), 'uint8');

  % The data blocks of the selected axis, in order; the others are skipped.
  fseek(fid, dataAt + 32, 'bof');
  q = 0;
  while q < total
    h = fread(fid, 32, '*uint8')';
    if numel(h) < 32 || ~strcmp(char(h(1:8)), 'LXIIWBLK')
      error('fread_loader: %s: damaged data section', file);
    end
    len = double(typecast(h(13:16), 'int32'));
    if typecast(h(9), 'int8') ~= axis - 1 || h(10) == 98
      fseek(fid, ceil(len / 16) * 16 - 32, 'cof');
      continue;
    end
    record = fread(fid, 48, '*uint8')';
    n = min(double(typecast(record(27:30), 'uint32')), total - q);
    raw = fread(fid, [rows, n], '*uint16')';
    at = q + 1:q + n;
    for i = 1:numel(analogRows)
      x = ((double(raw(:, analogRows(i))) * scaling(i, 1)) + scaling(i, 2)) * scaling(i, 3);
      analog(at, column(i)) = x * scaling(i, 4) + scaling(i, 5);
    end
    for j = 1:numel(logicRows)
      word = raw(:, logicRows(j));
      for b = find(kron(bitget(channel(logicRows(j)), 1:4), [1 1 1 1]))   % the bits of the probes in use
        logic(at, 16 * (j - 1) + b) = uint8(bitget(word, b));   % a logical would convert slowly
      end
    end
    q = q + n;
  end
end

function v = d3(bytes)
  v = double(typecast(bytes(1:2), 'uint16')) * 10 ^ double(typecast(bytes(3), 'int8'));
end

function v = d5(bytes)
  v = double(typecast(bytes(1:4), 'int32')) * 10 ^ double(typecast(bytes(5), 'int8'));
end
