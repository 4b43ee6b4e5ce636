"""The package's private core, imported by every job and importing none:
argument checks (``checks``), dask graph helpers and chunk starts (``graph``),
threads and the allocator (``runtime``), the one progress protocol (``progress``)
and the native tables' row layouts (``layout``)."""
