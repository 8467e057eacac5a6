## -*- texinfo -*-
## qelbor_glossary_test (GLOSSARY, MEXDIR, FIXTUREDIR, QELBOR)
##
## The names the glossary (GLOSSARY, docs/architecture.md) gives in its
## QelborInfo and JSON columns are the fields of QelborInfo and the keys of
## `QELBOR info --json`: the same sets. The JSON is of a recording, of one
## whose name is not UTF-8 and of a file that is missing, so that every key
## shows. Exits with status 1 when they differ.

function qelbor_glossary_test (glossary, mexdir, fixturedir, qelbor)
  addpath (mexdir);
  text = fileread (glossary);
  start = strfind (text, "\n## Glossary\n");
  if (isempty (start))
    fail ("%s has no section Glossary", glossary);
  endif
  section = text(start + 1:end);
  next = strfind (section, "\n## ");
  if (! isempty (next))
    section = section(1:next(1));
  endif
  rows = regexp (section, '(?m)^\|[^\n]*\|$', "match");
  header = strtrim (strsplit (rows{1}, "|"));
  info_column = find (strcmp (header, "`QelborInfo`"));
  json_column = find (strncmp (header, "JSON", 4));
  if (isempty (info_column) || isempty (json_column))
    fail ("the glossary has no QelborInfo or JSON column");
  endif
  named = @(column) unique (cellfun (@(row) names (row, column), rows(3:end), "uniformoutput", false));

  good = fullfile (fixturedir, "rich.mem");
  compare ("QelborInfo's fields", named (info_column), fieldnames (QelborInfo (good))');

  unnamed = [tempname() char(255) ".mem"];
  copyfile (good, unnamed);
  [~, out] = system (sprintf ("'%s' info --json '%s' '%s' '%s' 2>/dev/null", qelbor, good, unnamed,
                              [tempname() ".mem"]));
  delete (unnamed);
  files = jsondecode (out).files;
  keys = {};
  for k = 1:numel (files)
    entry = files{k};
    keys = [keys, fieldnames(entry)'];
    if (isfield (entry, "axes"))
      keys = [keys, fieldnames(entry.axes)'];
    endif
  endfor
  compare ("the JSON's keys", named (json_column), unique (keys));
  printf ("the glossary names QelborInfo's %d fields and the JSON's %d keys\n", numel (named (info_column)),
          numel (unique (keys)));
endfunction

## The backquoted names of one cell of a table row, as one string each.
function found = names (row, column)
  cells = strsplit (row, "|");
  found = regexp (cells{column}, '`([^`]+)`', "tokens");
  found = cellfun (@(t) t{1}, found, "uniformoutput", false);
  found = strjoin (found, "\n");
endfunction

function compare (what, glossary, door)
  glossary = unique (strsplit (strjoin (glossary, "\n"), "\n"));
  glossary = glossary(! cellfun (@isempty, glossary));
  door = unique (door);
  only_glossary = setdiff (glossary, door);
  only_door = setdiff (door, glossary);
  if (! isempty (only_glossary) || ! isempty (only_door))
    fail ("%s: the glossary alone names {%s}; the door alone gives {%s}", what, strjoin (only_glossary, ", "),
          strjoin (only_door, ", "));
  endif
endfunction

function fail (varargin)
  fprintf (stderr, [varargin{1} "\n"], varargin{2:end});
  exit (1);
endfunction
