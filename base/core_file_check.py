#!/usr/bin/env python3
"""Checks the layout of a core file written by the process's own core writer.

    core_file_check.py CORE
    core_file_check.py --threads CORE   (any core, the kernel's too: the thread lines only)

Checks the ELF header, the program header count (or the extended count in
the one section header), the note sizes and their order, the load offsets,
and that no load header covers the kernel's [vvar] or [vsyscall] pages.
Prints "ok" and then what the tests compare, one item a line:

    phnum: <count of program headers>
    version: 0x2001 | 0x2002
    fname: <process information file name>
    psargs: <process information arguments>
    thread: <pid> rip=<hex> rsp=<hex> rbp=<hex> fs_base=<hex> utime=<s>.<us> stime=<s>.<us>
                                                                (note order)
    auxv: <type> <value>                                        (without the zero entry)
    file: <start> <end> <page offset> <name>                    (hex numbers)
    load: <vaddr> <filesz> <memsz>                              (hex, header order)
    truncated_data: yes | no   (whether a load segment reaches past the end of the file)
    user_area: yes | no        (whether the user-area note is there)
    extra: <name> <type> <text>                                 (the caller's notes, hex type)

Exits 1 with "error: ..." on the first violation.
"""
import os
import struct
import sys

NT_PRSTATUS, NT_FPREGSET, NT_PRPSINFO, NT_USER, NT_AUXV = 1, 2, 3, 4, 6
NT_FILE = 0x46494C45
NOTE_VERSION, NOTE_VERSION_TRUNCATED = 0x2001, 0x2002
VERSION_TEXT = b"Quorix user-space core v2.0.0\0"
PN_XNUM = 0xFFFF
PAGE = 4096


def fail(message):
    print("error: " + message)
    sys.exit(1)


def pad4(n):
    return (n + 3) // 4 * 4


def print_threads(threads):
    for t in threads:
        pid = struct.unpack_from("<i", t, 32)[0]
        regs = struct.unpack_from("<27Q", t, 112)
        utime = struct.unpack_from("<qq", t, 48)
        stime = struct.unpack_from("<qq", t, 64)
        print("thread: %d rip=%x rsp=%x rbp=%x fs_base=%x utime=%d.%06d stime=%d.%06d" % (
            pid, regs[16], regs[19], regs[4], regs[21], utime[0], utime[1], stime[0], stime[1]))


def threads_only(data):
    e_phoff, = struct.unpack_from("<Q", data, 32)
    e_phnum, = struct.unpack_from("<H", data, 56)
    threads = []
    for i in range(e_phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", data, e_phoff + 56 * i)
        if p_type != 4:
            continue
        at, end = p_offset, p_offset + p_filesz
        while at < end:
            namesz, descsz, ntype = struct.unpack_from("<III", data, at)
            desc_at = at + 12 + pad4(namesz)
            if ntype == NT_PRSTATUS:
                threads.append(data[desc_at:desc_at + descsz])
            at = desc_at + pad4(descsz)
    print_threads(threads)


def main():
    if sys.argv[1] == "--threads":
        threads_only(open(sys.argv[2], "rb").read())
        return
    path = sys.argv[1]
    data = open(path, "rb").read()
    size = len(data)
    if size < 64 or data[:4] != b"\x7fELF":
        fail("not an ELF file")
    if data[4] != 2 or data[5] != 1 or data[6] != 1 or data[7] != 3:
        fail("identification %r" % data[4:8])
    (e_type, e_machine, e_version, e_entry, e_phoff, e_shoff, e_flags, e_ehsize, e_phentsize,
     e_phnum, e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
    if (e_type, e_machine, e_version, e_phoff, e_ehsize, e_phentsize) != (4, 62, 1, 64, 64, 56):
        fail("header fields %r" % ((e_type, e_machine, e_version, e_phoff, e_ehsize,
                                     e_phentsize),))
    phnum = e_phnum
    headers_end = 64 + 56 * phnum
    if e_phnum == PN_XNUM:
        if e_shnum != 1 or e_shoff == 0:
            fail("extended numbering without its section header")
        sh_info = struct.unpack_from("<I", data, e_shoff + 44)[0]
        phnum = sh_info
        if phnum < PN_XNUM:
            fail("extended numbering for %d headers" % phnum)
        headers_end = 64 + 56 * phnum + 64
        if e_shoff != 64 + 56 * phnum:
            fail("section header at %d" % e_shoff)
    elif e_shnum != 0:
        fail("section headers without extended numbering")
    phdrs = [struct.unpack_from("<IIQQQQQQ", data, 64 + 56 * i) for i in range(phnum)]
    note = phdrs[0]
    if note[0] != 4:
        fail("first program header is not the notes")
    mappings = phdrs[1:]
    if note[2] != headers_end:
        fail("notes at %d, expected %d" % (note[2], headers_end))
    if headers_end == 64 + 56 * phnum and note[2] != 120 + 56 * len(mappings):
        fail("note header offset")

    # The notes, in order.
    at, end = note[2], note[2] + note[5]
    notes = []
    while at < end:
        namesz, descsz, ntype = struct.unpack_from("<III", data, at)
        name = data[at + 12:at + 12 + namesz]
        desc_at = at + 12 + pad4(namesz)
        desc = data[desc_at:desc_at + descsz]
        notes.append((ntype, name, desc, 12 + pad4(namesz) + pad4(descsz)))
        at = desc_at + pad4(descsz)
    if at != end:
        fail("notes end at %d, header says %d" % (at, end))
    kinds = [n[0] for n in notes]
    i = 0
    if kinds[i] != NT_PRPSINFO or notes[i][3] != 156:
        fail("NT_PRPSINFO first, 156 bytes")
    i += 1
    user_area = kinds[i] == NT_USER
    if user_area:
        if notes[i][3] != 948:
            fail("user area note size")
        i += 1
    if kinds[i] != NT_AUXV or len(notes[i][2]) % 16 != 0 or notes[i][2][-16:] != b"\0" * 16:
        fail("NT_AUXV")
    auxv = notes[i][2]
    i += 1
    threads = []
    while i < len(notes) and kinds[i] == NT_PRSTATUS:
        if notes[i][3] != 356 or i + 1 >= len(notes) or kinds[i + 1] != NT_FPREGSET \
                or notes[i + 1][3] != 532:
            fail("NT_PRSTATUS/NT_FPREGSET pair %d" % len(threads))
        threads.append(notes[i][2])
        i += 2
    if not threads:
        fail("no thread")
    if kinds[i] != NT_FILE:
        fail("NT_FILE after the threads")
    desc = notes[i][2]
    count, page = struct.unpack_from("<QQ", desc, 0)
    files = [struct.unpack_from("<QQQ", desc, 16 + 24 * k) for k in range(count)]
    names = desc[16 + 24 * count:].split(b"\0")[:count]
    if len(names) != count or notes[i][3] != pad4(36 + 24 * count + sum(len(n) + 1 for n in names)):
        fail("NT_FILE size")
    i += 1
    extras = notes[i:-1]
    last = notes[-1]
    if last[0] not in (NOTE_VERSION, NOTE_VERSION_TRUNCATED) or last[1] != b"QUOR\0" \
            or last[2] != VERSION_TEXT or last[3] != 52:
        fail("version note")

    # The loads.
    previous = 0
    past_end = False
    for k, (p_type, p_flags, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align) in \
            enumerate(mappings):
        if p_type != 1:
            fail("load header %d has type %d" % (k, p_type))
        if p_offset % PAGE != 0 or p_offset < previous:
            fail("load offset %d of header %d" % (p_offset, k))
        if p_filesz > p_memsz:
            fail("file size above memory size in header %d" % k)
        previous = p_offset
        if p_offset + p_filesz > size:
            past_end = True
    if past_end and last[0] != NOTE_VERSION_TRUNCATED:
        # Only the length limit may cut the data.
        fail("load data past the end of an untruncated core")
    for (start, stop, _), name in zip(files, names):
        if name.startswith(b"[vvar") or name == b"[vsyscall]":
            for m in mappings:
                if m[3] < stop and start < m[3] + m[6]:
                    fail("a load header covers %s" % name.decode())

    print("ok")
    print("phnum: %d" % phnum)
    print("version: 0x%x" % last[0])
    info = notes[0][2]
    print("fname: " + info[40:56].split(b"\0")[0].decode(errors="replace"))
    print("psargs: " + info[56:136].rstrip(b"\0").decode(errors="replace"))
    print_threads(threads)
    for k in range(len(auxv) // 16 - 1):
        print("auxv: %d %x" % struct.unpack_from("<QQ", auxv, 16 * k))
    for (start, stop, offset), name in zip(files, names):
        print("file: %x %x %x %s" % (start, stop, offset, name.decode(errors="replace")))
    for m in mappings:
        print("load: %x %x %x" % (m[3], m[5], m[6]))
    print("truncated_data: " + ("yes" if past_end else "no"))
    print("user_area: " + ("yes" if user_area else "no"))
    for ntype, name, desc, _ in extras:
        print("extra: %s %x %s" % (name.rstrip(b"\0").decode(errors="replace"), ntype,
                                   desc.rstrip(b"\0").decode(errors="replace")))


if __name__ == "__main__":
    main()
