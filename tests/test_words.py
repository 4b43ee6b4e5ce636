"""One fault, two fronts: the library's message names its parameter, the command
line's names the option that sets it (exit code 1, a failure of the input)."""

import h5py
import numpy as np
import pytest
import tifffile

from voxelworks import io as vio
from voxelworks.cli import main


def _two_datasets(tmp_path):
    with h5py.File(tmp_path / "two.h5", "w") as f:
        f["a"], f["b"] = np.zeros((2, 3, 4), np.uint8), np.ones((2, 3, 4), np.uint8)
    return tmp_path / "two.h5", {}


def _raw_unlaid(tmp_path):
    (tmp_path / "scan.raw").write_bytes(bytes(24))
    return tmp_path / "scan.raw", {}


def _raw_too_short(tmp_path):
    (tmp_path / "scan.raw").write_bytes(bytes(20))
    return tmp_path / "scan.raw", {"raw": vio.RawLayout((2, 3, 4), "uint8")}


def _gap(tmp_path):
    folder = tmp_path / "slices"
    folder.mkdir()
    for n in (0, 1, 3):
        tifffile.imwrite(folder / f"s{n:03d}.tif", np.zeros((3, 4), np.uint8))
    return folder, {}


def _lied_about_data_file(tmp_path):
    (tmp_path / "inner").mkdir()
    (tmp_path / "v.raw").write_bytes(bytes(24))
    header = tmp_path / "inner" / "v.mhd"
    header.write_text("NDims = 3\nDimSize = 4 3 2\nElementType = MET_UCHAR\nElementDataFile = ../v.raw\n")
    return header, {}


def _output_exists(tmp_path):
    np.save(tmp_path / "labels.npy", np.ones((2, 3, 4), np.int32))
    (tmp_path / "t.csv").write_text("kept\n")
    return tmp_path / "labels.npy", {}


@pytest.mark.parametrize(
    "made, library, command_line, cli_args",
    [
        (_two_datasets, "name the dataset to read with dataset=", "name the dataset to read with --dataset", []),
        (_raw_unlaid, "give raw=RawLayout(shape, dtype)", "give --shape Z Y X and --dtype", []),
        (_raw_too_short, "but raw.shape 2 x 3 x 4 of uint8 needs 24", "but --shape 2 x 3 x 4 of uint8", None),
        (_gap, "pass allow_gaps=True to read", "pass --allow-gaps to read", []),
        (_lied_about_data_file, "unless data_files_anywhere=True", "unless --data-files-anywhere", []),
        (_output_exists, "exists; pass overwrite=True to replace it", "exists; pass --overwrite to replace it", []),
    ],
    ids=["hdf5-dataset", "raw-layout", "raw-shape", "slice-gap", "data-file", "output-exists"],
)
def test_a_message_names_the_parameter_in_the_library_and_the_option_on_the_command_line(
    tmp_path, capsys, made, library, command_line, cli_args
):
    path, options = made(tmp_path)
    out = tmp_path / "t.csv"
    with pytest.raises(ValueError if "exists" not in library else FileExistsError) as refused:
        if out.exists():
            vio.check_output(out, False, vio.TABLE_SUFFIXES)
        else:
            vio.open_volume(path, **options)
    assert library in str(refused.value) and "--" not in str(refused.value)
    raw = options.get("raw")
    if cli_args is None:  # the same layout, as options
        cli_args = ["--shape", *map(str, raw.shape), "--dtype", raw.dtype]
    assert main(["measure", str(path), "-q", "-o", str(out), *cli_args]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and command_line in err, err
