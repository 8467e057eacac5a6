# The glossary's Python and xarray columns (docs/architecture.md) against the
# package: every `Class.attribute` it names is one of the class's, every
# error it names is the package's, and every xarray name is a variable,
# coordinate, dimension or attribute of a dataset; and the exception table
# of docs/python.md names every exception of the package.
import pathlib
import re

import xarray as xr

import qelbor
from conftest import DEMO

GLOSSARY = pathlib.Path(__file__).resolve().parents[2] / "docs" / "architecture.md"
CLASSES = {"Info": qelbor.Info, "AxisInfo": qelbor.AxisInfo, "Recording": qelbor.Recording,
           "Envelope": qelbor.Envelope, "RecordingFile": qelbor.RecordingFile, "qelbor": qelbor}


def columns(heading):
    """The backticked names of one column of the glossary's table, by row."""
    rows = [line for line in GLOSSARY.read_text(encoding="utf-8").splitlines() if line.startswith("| ")]
    header = [cell.strip() for cell in rows[0].strip("|").split("|")]
    k = header.index(heading)
    cells = [[cell.strip() for cell in row.strip("|").split("|")] for row in rows[1:] if not row.startswith("|---")]
    return [(cell[0], re.findall(r"`([^`]+)`", cell[k])) for cell in cells]


def test_the_python_names_are_the_packages():
    info = qelbor.info(DEMO)
    read = qelbor.read(DEMO, count=10)
    with qelbor.open(DEMO) as opened:
        objects = {"Info": info, "AxisInfo": info.axis(1), "Recording": read, "Envelope": qelbor.envelope(DEMO, 3),
                   "RecordingFile": opened, "qelbor": qelbor}
    named = 0
    for concept, names in columns("Python"):
        for name in names:
            if "." in name:
                owner, attribute = name.split(".", 1)
                assert owner in CLASSES, (concept, name)
                assert hasattr(objects[owner], attribute), (concept, name)
                named += 1
            elif name[0].isupper():
                assert name in CLASSES or issubclass(getattr(qelbor, name), qelbor.QelborError), (concept, name)
                named += 1
    assert named >= 20


def test_the_xarray_names_are_a_datasets():
    with xr.open_dataset(DEMO, engine="qelbor") as ds:
        known = set(ds.variables) | set(ds.dims) | set(ds.attrs)
        for concept, names in columns("xarray"):
            for name in names:
                assert name in known, (concept, name)


def test_the_exception_table_of_the_python_docs_names_every_exception():
    text = (GLOSSARY.parent / "python.md").read_text(encoding="utf-8").splitlines()
    start = text.index("| Exception | Also a | When |") + 2
    rows = text[start:next(k for k in range(start, len(text)) if not text[k].startswith("|"))]
    named = [name for row in rows for name in re.findall(r"`([^`]+)`", row.split("|")[1])]
    exceptions = [name for name in qelbor.__all__ if isinstance(getattr(qelbor, name), type)
                  and issubclass(getattr(qelbor, name), qelbor.QelborError) and name != "QelborError"]
    assert sorted(named) == sorted(exceptions)
