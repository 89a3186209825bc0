"""A development peer for gatekin and tapwell: collector, authorizer and
controller in one process, with a live page.  Python 3 standard library
only.  Run it with `python3 tools/workbench --help`."""
