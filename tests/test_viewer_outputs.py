"""The .vtp tables as VTK itself reads them back: names in any script, text
columns as string arrays, nullable and half-precision numbers, and the columns a
.vtp cannot hold left out with one warning that names them."""

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("vtkmodules")

from vtkmodules.util.numpy_support import vtk_to_numpy  # noqa: E402
from vtkmodules.vtkIOXML import vtkXMLPolyDataReader  # noqa: E402

from voxelworks.io import ColumnsLeftOut, write_contacts_vtp, write_grains_vtp  # noqa: E402


def _read(path):
    """{name: values} of the point data and of the cell data, as VTK reads them."""
    reader = vtkXMLPolyDataReader()
    reader.SetFileName(str(path))
    reader.Update()
    assert reader.GetErrorCode() == 0

    def arrays(fields):
        out = {}
        for i in range(fields.GetNumberOfArrays()):
            a = fields.GetAbstractArray(i)
            if a.IsA("vtkStringArray"):
                out[a.GetName()] = [a.GetValue(k) for k in range(a.GetNumberOfValues())]
            else:
                out[a.GetName()] = vtk_to_numpy(a)
        return out

    data = reader.GetOutput()
    return arrays(data.GetPointData()), arrays(data.GetCellData())


@pytest.fixture
def grains():
    t = pd.DataFrame({"label": np.array([3, 5, 8], np.int64)})
    for i, a in enumerate("zyx"):
        t[f"centre_{a}_phys"] = [1.0 + i, 2.0, 4.5]
    return t


# Each column, how VTK reads it back.
COLUMNS = {
    "größe_µm": ([1.0, 2.5, 3.0], [1.0, 2.5, 3.0]),
    "粒径": (np.array([1, 2, 3], np.uint16), [1, 2, 3]),
    "mineral": (["quartz", None, "feldspär"], ["quartz", "", "feldspär"]),
    "text": (pd.array(["a", "b", None], dtype="str"), ["a", "b", ""]),
    "phase": (pd.Categorical(["pore", "solid", "pore"]), ["pore", "solid", "pore"]),
    "nullable": (pd.array([4, None, 6], dtype="Int64"), [4.0, np.nan, 6.0]),
    "whole": (pd.array([4, 5, 6], dtype="Int32"), [4, 5, 6]),
    "half": (np.array([0.5, 1.25, 3.0], np.float16), [0.5, 1.25, 3.0]),
}


def test_every_column_vtk_can_hold_is_written_under_its_own_name(tmp_path, grains):
    for name, (values, _) in COLUMNS.items():
        grains[name] = values
    write_grains_vtp(grains, tmp_path / "g.vtp")
    points, _ = _read(tmp_path / "g.vtp")
    for name, (_, expected) in COLUMNS.items():
        got = points[name]
        if isinstance(expected[0], str):
            assert got == expected, name
        else:
            np.testing.assert_array_equal(got, expected, err_msg=name)
    assert points["粒径"].dtype == np.uint16 and points["half"].dtype == np.float32


@pytest.mark.parametrize("write", ["grains", "contacts"])
def test_columns_a_vtp_cannot_hold_are_named_in_one_warning(tmp_path, grains, write):
    table = pd.DataFrame({"label_a": [3, 5], "label_b": [5, 8], "area": [1.5, 2.0]}) if write == "contacts" else grains
    table = table.assign(
        notes=pd.Series([{"by": "hand"}, None, 3][: len(table)], dtype=object),
        phase=[1 + 2j, 3j, 0j][: len(table)],
    )
    with pytest.warns(ColumnsLeftOut) as caught:
        if write == "contacts":
            write_contacts_vtp(table, grains, tmp_path / "t.vtp")
        else:
            write_grains_vtp(table, tmp_path / "t.vtp")
    assert len(caught) == 1
    assert str(caught[0].message) == (
        f"write_{write}_vtp: columns left out of the .vtp, which holds numbers and text only: notes, phase"
    )
    points, cells = _read(tmp_path / "t.vtp")
    written = cells if write == "contacts" else points
    assert "notes" not in written and "phase" not in written
    assert "area" in written if write == "contacts" else "label" in written
