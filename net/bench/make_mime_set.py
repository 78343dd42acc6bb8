#!/usr/bin/env python3
"""The message set of the MIME comparison (net/bench/mime_compare.sh).

Writes, deterministically, the messages that our side (mime_walk) and the
peer (gmime_walk, or any other harness) read from disk:

    big.eml              about 10 MB: a text part, three base64 attachments
                         of 2200 KiB each, a quoted-printable part
    small/001.eml ... small/087.eml
                         plain text, text with an HTML alternative, text
                         with one or two small base64 attachments

and checks them against net/bench/mime_set.sha256, so that every harness
measures the same bytes (a 10 MB file is too large to keep in the
repository). Usage:

    make_mime_set.py <directory>           write and check the set
    make_mime_set.py --sums <directory>    print the checksums of a written set

Exit status 1 when a written file does not match its checksum.
"""
import base64
import hashlib
import os
import sys

SUMS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mime_set.sha256")


def filler(count, seed):
    """count bytes of the 32-bit linear congruential sequence from seed."""
    out = bytearray(count)
    for i in range(count):
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (seed >> 16) & 0xFF
    return bytes(out)


def base64_lines(count, seed):
    text = base64.b64encode(filler(count, seed))
    return b"".join(text[i:i + 76] + b"\r\n" for i in range(0, len(text), 76))


def quoted_printable_lines(count):
    soft = b"Gr=C3=BC=C3=9Fe aus der Stra=C3=9Fe, caf=C3=A9 cr=C3=A8me =\r\n"
    hard = b"plain words of an ordinary line of text in the part\r\n"
    out = bytearray()
    while len(out) < count:
        out += soft if (len(out) // len(soft)) % 3 else hard
    return bytes(out) + b"end\r\n"


def text_lines(count):
    line = b"The quick brown fox jumps over the lazy dog again.\r\n"
    return line * -(-count // len(line))


def head(subject, content_type):
    return (b"Received: from relay.example.net (relay.example.net [192.0.2.7])\r\n"
            b"\tby mx.example.com with ESMTP id 4711; Thu, 10 Dec 2026 10:00:00 +0000\r\n"
            b"From: Sender <a@example.net>\r\nTo: b@example.com\r\n"
            b"Subject: " + subject + b"\r\nDate: Thu, 10 Dec 2026 10:00:00 +0000\r\n"
            b"Message-Id: <" + subject + b"@example.net>\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: " + content_type + b"\r\n\r\n")


def big_message():
    m = head(b"big", b'multipart/mixed; boundary="outer-b"')
    m += b"--outer-b\r\nContent-Type: text/plain\r\n\r\n" + text_lines(256 * 1024)
    for i in range(3):
        name = b"file%d.bin" % i
        m += (b'--outer-b\r\nContent-Type: application/octet-stream; name="' + name +
              b'"\r\nContent-Transfer-Encoding: base64\r\n'
              b'Content-Disposition: attachment; filename="' + name + b'"\r\n\r\n' +
              base64_lines(2200 * 1024, 3 + i))
    m += (b"--outer-b\r\nContent-Type: text/plain; charset=utf-8\r\n"
          b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
          quoted_printable_lines(1500 * 1024))
    return m + b"--outer-b--\r\n"


def small_message(n):
    subject = b"small%d" % n
    if n % 3 == 0:
        return head(subject, b"text/plain; charset=us-ascii") + text_lines(1000 + n * 97)
    if n % 3 == 1:
        return (head(subject, b'multipart/alternative; boundary="alt"') +
                b"--alt\r\nContent-Type: text/plain; charset=utf-8\r\n"
                b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                quoted_printable_lines(1500 + n * 50) +
                b"--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" +
                text_lines(2500 + n * 60) + b"</p></body></html>\r\n--alt--\r\n")
    m = (head(subject, b'multipart/mixed; boundary="mix"') +
         b"--mix\r\nContent-Type: text/plain\r\n\r\n" + text_lines(800))
    for i in range(1 + n % 2):
        m += (b'--mix\r\nContent-Type: application/pdf; name="doc.pdf"\r\n'
              b"Content-Transfer-Encoding: base64\r\n"
              b'Content-Disposition: attachment; filename="doc.pdf"\r\n\r\n' +
              base64_lines(6000 + n * 400, n * 7 + i))
    return m + b"--mix--\r\n"


def names():
    return ["big.eml"] + ["small/%03d.eml" % n for n in range(1, 88)]


def sums(directory):
    out = []
    for name in names():
        with open(os.path.join(directory, name), "rb") as f:
            out.append("%s  %s" % (hashlib.sha256(f.read()).hexdigest(), name))
    return out


def main(argv):
    if len(argv) == 3 and argv[1] == "--sums":
        print("\n".join(sums(argv[2])))
        return 0
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    directory = argv[1]
    os.makedirs(os.path.join(directory, "small"), exist_ok=True)
    with open(os.path.join(directory, "big.eml"), "wb") as f:
        f.write(big_message())
    for n in range(1, 88):
        with open(os.path.join(directory, "small", "%03d.eml" % n), "wb") as f:
            f.write(small_message(n))
    with open(SUMS) as f:
        wanted = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    if sums(directory) != wanted:
        sys.stderr.write("the message set differs from %s\n" % SUMS)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
