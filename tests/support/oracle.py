"""The modules' own in-memory calls, chained as a caller would chain them: the
oracle that the chunked adapter and the tables must reproduce, and how close
moments and axes from other sums must come to it."""

import numpy as np

import regionWorks


def in_memory_chain(labels, n, minimum=1):
    boxes = np.zeros((n, 6), np.uint16)
    counts = np.zeros(n, np.uint32)
    centres = np.zeros((n, 3), np.float32)
    values = np.zeros((n, 3), np.float32)
    vectors = np.zeros((n, 9), np.float32)
    regionWorks.boundingBoxes(labels, boxes)
    regionWorks.volumes(labels, boxes, counts)
    regionWorks.centresOfMass(labels, boxes, centres, minimum)
    regionWorks.momentOfInertia(labels, boxes, centres, values, vectors)
    return boxes, counts, centres, values, vectors


def in_memory_contacts(labels, n):
    contact = np.zeros(labels.shape, np.uint32)
    ncontacts = np.zeros(n, np.uint8)
    table = np.zeros((n, 510), np.uint32)
    pairs = np.zeros((n * 128, 2), np.uint32)
    regionWorks.labelContacts(labels, contact, ncontacts, table, pairs)
    return ncontacts, contact, pairs


def assert_inertia_close(values, vectors, expected_values, expected_vectors):
    """Equal to float32 rounding: moments to a few ulps of the row's largest
    moment, axes to a few float32 ulps where the moments are distinct, and
    where two moments tie, the two axes span the same plane; rows that hold
    zeros (skipped or without voxels) exactly zero."""
    zero = ~np.any(expected_values != 0, axis=1)
    np.testing.assert_array_equal(values[zero], expected_values[zero])
    np.testing.assert_array_equal(vectors[zero], expected_vectors[zero])
    scale = np.abs(expected_values).max(axis=1, keepdims=True) + 1e-30
    np.testing.assert_allclose(values / scale, expected_values / scale, rtol=0, atol=5e-7)
    for row in np.flatnonzero(~zero):
        lam = expected_values[row].astype(np.float64)
        v, e = vectors[row].reshape(3, 3), expected_vectors[row].reshape(3, 3)
        for k in range(3):
            tied = [j for j in range(3) if abs(lam[k] - lam[j]) <= 1e-3 * abs(lam).max()]
            # Each axis lies in the span of the expected axes of its tie group.
            projection = e[tied].T @ (e[tied] @ v[k])
            np.testing.assert_allclose(projection, v[k], rtol=0, atol=1e-5)
            if tied == [k]:
                np.testing.assert_allclose(v[k], e[k], rtol=0, atol=1e-5)
