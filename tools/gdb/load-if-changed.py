# gdb: program the image only when flash does not hold it already, and say
# which it was (compare-sections reads the sections back and checks them).
import gdb

_report = gdb.execute("compare-sections", to_string=True)
if "MIS-MATCHED" in _report:
    print("board: flash differs from the image; loading it")
    gdb.execute("load")
else:
    print("board: flash holds this image (every section matched); not loading")
