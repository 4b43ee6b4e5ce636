"""A chunked write into zarr that is stopped part-way keeps the blocks it wrote,
and a resumed run writes the others: the result equals an uninterrupted run."""

import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from voxelworks import io as vio
from voxelworks.io import _volumes as volumes

da = pytest.importorskip("dask.array")
zarr = pytest.importorskip("zarr")
dask = pytest.importorskip("dask")


def lazy_volume(calls, fail_at=None):
    """A 4 x 4 x 1 grid of blocks whose values tell where each voxel is; the
    ``fail_at``-th block computed (if any) stops the run as an interrupt would
    (a count, not a place: the order blocks are taken in varies between runs)."""
    base = da.arange(32 * 32 * 8, dtype=np.int64, chunks=32 * 32 * 8).reshape(32, 32, 8).rechunk((8, 8, 8))

    def block(values, block_info=None):
        where = tuple(block_info[0]["chunk-location"])
        calls.append(where)
        if len(calls) == fail_at:
            raise KeyboardInterrupt
        return (values * 3).astype(np.uint32)

    return base.map_blocks(block, dtype=np.uint32)


def test_a_stopped_write_is_resumed_to_the_same_volume(tmp_path):
    out, calls = tmp_path / "v.zarr", []
    expected = (np.arange(32 * 32 * 8).reshape(32, 32, 8) * 3).astype(np.uint32)
    with dask.config.set(scheduler="synchronous"):
        with pytest.raises(KeyboardInterrupt) as stopped:
            vio.write_zarr_resumable(lazy_volume(calls, fail_at=10), out, {"input": "a"}, resume=False)
        kept = len(list((vio.resume_folder(out) / "done").iterdir()))
        assert 0 < kept < 16 and f"{kept} of 16 blocks of v.zarr are kept" in stopped.value.__notes__[0]
        assert not out.exists()
        # Neither a fresh start nor a run of other inputs discards what is kept.
        with pytest.raises(FileExistsError, match="pass resume=True to finish it"):
            vio.write_zarr_resumable(lazy_volume([]), out, {"input": "a"}, resume=False)
        with pytest.raises(ValueError, match=r"differs from this one \(input\)"):
            vio.write_zarr_resumable(lazy_volume([]), out, {"input": "b"}, resume=True)
        calls.clear()
        assert vio.write_zarr_resumable(lazy_volume(calls), out, {"input": "a"}, resume=True) == kept
    assert len(calls) == 16 - kept  # the kept blocks are not computed again
    np.testing.assert_array_equal(np.asarray(zarr.open(str(out / "0"), mode="r")), expected)  # level 0 of the image
    assert not vio.resume_folder(out).exists()


def test_resume_refuses_other_blocks(tmp_path):
    out = tmp_path / "v.zarr"
    with dask.config.set(scheduler="synchronous"), pytest.raises(KeyboardInterrupt):
        vio.write_zarr_resumable(lazy_volume([], fail_at=1), out, {}, resume=False)
    with pytest.raises(ValueError, match=r"\(chunks\)"):
        vio.write_zarr_resumable(lazy_volume([]).rechunk(16), out, {}, resume=True)


def scan():
    from voxelworks.synthetic import packing

    return packing((64, 64, 64), 60, (4.0, 7.0), seed=3)["grey"].astype(np.uint16)


def test_the_command_resumes_a_stopped_segmentation(tmp_path, monkeypatch, capsys, any_budget_chunks):
    pytest.importorskip("click")
    from voxelworks.cli import main

    np.save(tmp_path / "grey.npy", np.tile(scan(), (2, 1, 1)))  # more than one block
    args = ["segment", str(tmp_path / "grey.npy"), "--memory", "1K", "--quiet", "-o"]
    assert main([*args, str(tmp_path / "whole.zarr")]) == 0, capsys.readouterr().err
    capsys.readouterr()
    store, seen = volumes._store_block, []

    def stop_at_the_third(*a):
        seen.append(1)
        if len(seen) == 3:
            raise KeyboardInterrupt
        return store(*a)

    out = tmp_path / "labels.zarr"
    monkeypatch.setattr(volumes, "_store_block", stop_at_the_third)
    with dask.config.set(scheduler="synchronous"):
        assert main([*args, str(out)]) == 130
    err = capsys.readouterr().err.strip()
    assert err.startswith("voxelworks: interrupted; 2 of ") and err.endswith("--resume to finish")
    assert not out.exists()
    monkeypatch.setattr(volumes, "_store_block", store)
    assert main([*args, str(out)]) == 2  # a fresh start would discard the kept blocks
    assert "pass --resume to finish it" in capsys.readouterr().err
    assert main([*args, str(out), "--resume"]) == 0
    assert "(2 blocks kept from the stopped run)" in capsys.readouterr().out
    whole = np.asarray(zarr.open(str(tmp_path / "whole.zarr" / "0"), mode="r"))
    np.testing.assert_array_equal(np.asarray(zarr.open(str(out / "0"), mode="r")), whole)
    assert main([*args[:-1], "-o", str(tmp_path / "x.npy"), "--resume"]) == 2
    assert "a run can be resumed into a .zarr output" in capsys.readouterr().err


@pytest.mark.slow
def test_a_killed_command_is_resumed(tmp_path):
    """A real signal in the middle of the labels pass, then --resume."""
    grey = np.tile(scan(), (3, 3, 3))
    np.save(tmp_path / "grey.npy", grey)
    out = tmp_path / "labels.zarr"
    # 192^3: more than the budget allows in memory, in windows of 137 voxels a side.
    args = [sys.executable, "-m", "voxelworks.cli", "segment", str(tmp_path / "grey.npy"), "--memory", "160M", "-q"]
    run = subprocess.Popen([*args, "-o", str(out)], stderr=subprocess.PIPE, text=True)
    done = vio.resume_folder(out) / "done"
    deadline = time.monotonic() + 300
    while run.poll() is None and time.monotonic() < deadline:
        if done.is_dir() and any(done.iterdir()):
            run.send_signal(signal.SIGTERM)
            break
        time.sleep(0.005)
    _, err = run.communicate(timeout=300)
    assert run.returncode == 128 + signal.SIGTERM, err
    assert "run the same command with --resume to finish" in err
    kept = len(os.listdir(done))
    finished = subprocess.run([*args, "-o", str(out), "--resume"], capture_output=True, text=True, timeout=600)
    assert finished.returncode == 0, finished.stderr
    assert re.search(rf"\({kept} blocks? kept from the stopped run\)", finished.stdout), finished.stdout
    subprocess.run([*args, "-o", str(tmp_path / "whole.zarr")], check=True, timeout=600)
    np.testing.assert_array_equal(
        np.asarray(zarr.open(str(out / "0"), mode="r")),
        np.asarray(zarr.open(str(tmp_path / "whole.zarr" / "0"), mode="r")),
    )


def test_resume_refuses_other_options_before_any_work(tmp_path):
    """A caller checks a resumed run's inputs and options before its passes."""
    out = tmp_path / "v.zarr"
    vio.refuse_unfinished(out, {"h": 1})  # nothing kept: nothing to refuse
    with dask.config.set(scheduler="synchronous"), pytest.raises(KeyboardInterrupt):
        vio.write_zarr_resumable(lazy_volume([], fail_at=2), out, {"h": 1, "input": "a"}, resume=False)
    vio.refuse_unfinished(out, {"h": 1, "input": "a"})
    with pytest.raises(ValueError, match=r"differs from this one \(h\)"):
        vio.refuse_unfinished(out, {"h": 2, "input": "a"})
    with pytest.raises(FileExistsError, match="pass resume=True to finish it"):
        vio.refuse_unfinished(out)


def test_input_digest_follows_the_values_not_the_chunks(rng):
    from voxelworks.segmentation._chunked import input_digest

    grey = rng.integers(0, 4000, (20, 17, 9), dtype=np.uint16)
    grey[3, 4, 5:7] = 1, 2
    digest = input_digest(da.from_array(grey, chunks=20)).compute()
    assert input_digest(da.from_array(grey, chunks=(7, 5, 4))).compute() == digest
    swapped, flipped = grey.copy(), grey.copy()
    swapped[3, 4, 5:7] = 2, 1  # the same values, two of them in each other's place
    flipped[19, 16, 8] ^= 1
    others = [swapped, flipped, grey.astype(np.int16), grey.reshape(17, 20, 9)]
    assert len({digest, *(input_digest(da.from_array(o, chunks=(7, 5, 4))).compute() for o in others)}) == 5


def segmented(path):
    """The chunked labels of a .npy scan as the command makes them, and the record."""
    from voxelworks.segmentation import segment

    return segment(vio.open_volume(path).chunked(), memory="1K")


def test_a_resume_over_an_input_rewritten_in_place_is_refused(tmp_path, monkeypatch, any_budget_chunks):
    """A scan rewritten with its size and modification time kept (as a copy that keeps
    times does) must not finish the labels begun on the old one."""
    pytest.importorskip("edt")
    path, out = tmp_path / "grey.npy", tmp_path / "labels.zarr"
    grey = np.tile(scan()[:, :32], (2, 1, 1))
    np.save(path, grey)
    state = path.stat()
    key = {"input": [state.st_size, state.st_mtime_ns]}
    labels, record = segmented(path)
    assert labels.numblocks != (1, 1, 1)
    store, seen = volumes._store_block, []

    def stop_at_the_second(*a):
        seen.append(1)
        if len(seen) == 2:
            raise KeyboardInterrupt
        return store(*a)

    monkeypatch.setattr(volumes, "_store_block", stop_at_the_second)
    with dask.config.set(scheduler="synchronous"), pytest.raises(KeyboardInterrupt):
        vio.write_zarr_resumable(labels, out, key, resume=False, content=record.input_digest)
    monkeypatch.setattr(volumes, "_store_block", store)
    changed = grey.copy()
    changed[::2] = grey[::2][:, ::-1]  # other grains in place, the same bytes
    np.save(path, changed)
    os.utime(path, ns=(state.st_atime_ns, state.st_mtime_ns))
    assert [path.stat().st_size, path.stat().st_mtime_ns] == key["input"]
    labels, record = segmented(path)
    with pytest.raises(ValueError, match="the input changed since the interrupted run"):
        vio.write_zarr_resumable(labels, out, key, resume=True, content=record.input_digest)
    assert vio.resume_folder(out).exists() and not out.exists()  # what is kept is the user's
    np.save(path, grey)  # the old input back: the resume finishes with the labels begun on it
    labels, record = segmented(path)
    assert vio.write_zarr_resumable(labels, out, key, resume=True, content=record.input_digest) == 1
    np.testing.assert_array_equal(np.asarray(zarr.open(str(out / "0"), mode="r")), labels.compute())
