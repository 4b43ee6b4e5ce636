"""The main job end to end on a small volume: every stage runs and reports."""

import os
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


@pytest.mark.slow
def test_main_job_runs_every_stage(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the figures' folder, where matplotlib is installed, lands here
    monkeypatch.syspath_prepend(EXAMPLES)
    import main

    main.main(["--size", "40", "--grains", "6"])
    out = capsys.readouterr().out
    assert "skipped" not in out
    for stage in ("road", "chain", "maps", "gauge", "sieve", "dask_chunks", "figures"):
        assert f"[{stage}:" in out
    for step in ("segment:", "measure:", "contacts:", "grading:", "track:"):  # the road, a line each
        assert f"\n{step} " in out
    assert "identical to the in-memory call" in out
    assert "(step 1:" in out and "(step 4:" in out  # each correlation table names its step
    if "Figures: skipped" not in out:
        assert f"figures to {tmp_path / 'voxelworks-demo'}/" in out
        assert sorted(os.listdir(tmp_path)) == ["voxelworks-demo"]  # nothing else in the working directory
        assert len(os.listdir(tmp_path / "voxelworks-demo")) == 8  # the table, six figures and the road's
        assert len(os.listdir(tmp_path / "voxelworks-demo" / "road")) == 13
    for name in ("road", "chain", "maps", "gauge", "sieve", "dask_chunks", "figures", "grains", "main"):
        sys.modules.pop(name, None)
