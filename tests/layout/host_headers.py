#!/usr/bin/env python3
"""Only the host layer speaks to the operating system: the other libraries
include the C++ standard library and each other, nothing else. Every
#include <...> of theirs must name a standard header.

Usage: host_headers.py SOURCE_DIR
"""
import os
import re
import sys

LIBRARIES = ["datelib", "failure", "maintenance", "textout", "userfiles"]

STANDARD = set("""
algorithm any array atomic barrier bit bitset cassert ccomplex cctype cerrno cfenv cfloat
charconv chrono cinttypes ciso646 climits clocale cmath codecvt compare complex concepts
condition_variable coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib
cstring ctime cuchar cwchar cwctype deque exception execution expected filesystem format
forward_list fstream functional future initializer_list iomanip ios iosfwd iostream
istream iterator latch limits list locale map memory memory_resource mutex new numbers
numeric optional ostream queue random ranges ratio regex scoped_allocator semaphore set
shared_mutex source_location span sstream stack stdexcept stop_token streambuf string
string_view strstream syncstream system_error thread tuple type_traits typeindex typeinfo
unordered_map unordered_set utility valarray variant vector version
""".split())

INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.MULTILINE)


def main():
    root = sys.argv[1]
    found = []
    for library in LIBRARIES:
        for folder, _, files in os.walk(os.path.join(root, library)):
            for name in files:
                if not name.endswith((".cpp", ".hpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    for header in INCLUDE.findall(f.read()):
                        if header not in STANDARD:
                            found.append("%s: <%s>" % (os.path.relpath(path, root), header))
    for line in found:
        print(line)
    if found:
        print("only platform/ may include an operating-system header", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
