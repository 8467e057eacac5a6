# Reads on several threads at once: each has its own file and state, and the
# arrays are those of one thread alone.
import threading
import warnings

import qelbor
from conftest import fixture_path, same_bits, write_flat


def test_four_threads_read_four_recordings_at_once(tmp_path):
    # The flat recording's arrays (27 MiB) are decoded on several threads of
    # the decoder's own inside each of ours.
    paths = [fixture_path("long.mem"), fixture_path("rich.mem"), fixture_path("damaged.mem"),
             str(write_flat(tmp_path / "flat.mem", 320000))]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", qelbor.TruncatedWarning)
        alone = [qelbor.read(p) for p in paths]

    rounds = 8
    start = threading.Barrier(len(paths))
    results = [[] for _ in paths]
    failures = []

    def reader(k):
        try:
            start.wait()
            for _ in range(rounds):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", qelbor.TruncatedWarning)
                    results[k].append(qelbor.read(paths[k]))
        except BaseException as e:   # reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(len(paths))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    for k, expected in enumerate(alone):
        assert len(results[k]) == rounds
        for got in results[k]:
            assert got.points_read == expected.points_read and got.truncated == expected.truncated
            assert same_bits(got.time, expected.time)
            assert same_bits(got.analog, expected.analog)
            assert same_bits(got.logic, expected.logic)
