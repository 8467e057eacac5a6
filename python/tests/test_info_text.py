# The two doors' descriptions of a recording are one text and one JSON:
# `qelbor info` against str(qelbor.info()), byte for byte, over every
# recording of the fixtures that can be described (among them spans of
# minutes and hours, a period of 0.0005 s, a time that starts at 0).
import json
import os
import subprocess

import pytest

import qelbor
from conftest import CLI, FIXTURES

RECORDINGS = sorted(p.name for p in FIXTURES.glob("*.mem"))


def describable(name):
    try:
        qelbor.info(FIXTURES / name)
        return True
    except qelbor.QelborError:
        return False


def run(*args):
    return subprocess.run([CLI, "info", *args], capture_output=True, check=True).stdout


@pytest.mark.parametrize("name", [n for n in RECORDINGS if describable(n)])
def test_text_and_json_are_the_command_lines(name):
    path = str(FIXTURES / name)
    info = qelbor.info(path)
    expected = run(path).decode()
    assert str(info) + "\n" == expected
    # Each axis alone is the same lines, without the file's indent.
    for n in (1, 2):
        own = ["  " + line for line in str(info.axis(n)).split("\n")]
        lines = expected.split("\n")
        start = lines.index(own[0])
        assert lines[start : start + len(own)] == own
    document = json.loads(run("--json", path))["files"][0]
    # The compiled part's typed description and the command line's JSON, of one reader.
    assert document["fileSize"] == document["size"] == info.file_size
    for a, shown in zip(info.axes, document["axes"]):
        assert (a.present, a.points, a.points_readable, a.data_ends_early) == \
            (shown["present"], shown["points"], shown["pointsReadable"], shown["dataEndsEarly"])
        if a.present:
            assert (a.sample_period, a.zero_point) == (shown["samplePeriod"], shown["zeroPoint"])
            assert [list(c) for c in a.channels] == shown["analogChannels"]
            assert (list(a.logic_units), list(a.probes)) == (shown["logicUnits"], shown["probes"])


def test_the_table_has_the_spans_that_differed():
    texts = {n: str(qelbor.info(FIXTURES / n)) for n in ("info_half_ms.mem", "info_minutes.mem", "info_hours.mem")}
    assert "period 0.0005 s (500 µs), zero point 0\n    time: 0.0 s to 0.0025 s (0 s to 2.5 ms)" in texts["info_half_ms.mem"]
    assert "time: -1.0 s to 198.999 s (-1 s to 3.31665 min)" in texts["info_minutes.mem"]
    assert "period 3600.0 s (1 h)" in texts["info_hours.mem"] and "(3 h to 14 h)" in texts["info_hours.mem"]
