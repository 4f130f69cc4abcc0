#!/usr/bin/env python3
"""Sets the time stamp in a PE file's header:

    pe_time_stamp.py FILE EPOCH

For the installer's header, which makensis takes from its stub as built
(packaging/CMakeLists.txt runs this through !packhdr, before makensis
computes the installer's CRC). Everything else in the file stays."""
import struct
import sys


def main(path, epoch):
    with open(path, "r+b") as f:
        data = f.read(4096)
        if data[:2] != b"MZ" or len(data) < 0x40:
            sys.exit(path + ": not a PE file")
        (offset,) = struct.unpack_from("<I", data, 0x3C)
        f.seek(offset)
        if f.read(4) != b"PE\0\0":
            sys.exit(path + ": not a PE file")
        # The file header's TimeDateStamp follows Machine and NumberOfSections.
        f.seek(offset + 8)
        f.write(struct.pack("<I", epoch))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]))
