"""The modules' own in-memory calls, chained as a caller would chain them: the
oracle that the chunked adapter and the tables must reproduce."""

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
