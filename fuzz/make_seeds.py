#!/usr/bin/python3
"""make_seeds.py - writes the seed corpora of the fuzz targets into corpus/<target>/.

Run once from any directory with an interpreter that has astropy; the output is
committed, so the fuzz build itself needs neither Python nor astropy.
"""
import os

import numpy
from astropy.io import fits

HERE = os.path.dirname(os.path.abspath(__file__))


def seed(target, name, content):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    mode = "wb" if isinstance(content, bytes) else "w"
    with open(os.path.join(directory, name), mode) as out:
        out.write(content)


def resource_files():
    seed("fuzz_resource_file", "items.rsc",
         "! comment\n# comment\n\nMISSION = DEMO\nLOG_DIR=logs\n"
         "WFC.DATASET_DIR = data/<DATASET_NAME>\nQUOTED = \" kept blanks \"\n")
    seed("fuzz_resource_file", "bad_line.rsc", "MISSION = DEMO\nno equals sign here\n")
    seed("fuzz_resource_file", "duplicate.rsc", "A = 1\nA = 2\n")
    seed("fuzz_resource_file", "odd.rsc", "EMPTY =\n = no name\nX = \"unterminated\nY = a = b\r\n\tZ\t=\tt\n")


def rules():
    # flags byte, then name, data id, NUMBER_EXT_DELIMETER, DATASET_FILTER, file names.
    seed("fuzz_rules", "plain", b"\x00abc\nwfc\n1\n<DATASET_NAME>*\n/d/abc_raw.fits\n/d/abc.trl\n")
    seed("fuzz_rules", "rename", b"\x01abc\nwfc\n2\n\n/d/abc_1_2.fits.gz\nx.y.z_q\nnoext\n")
    seed("fuzz_rules", "dangle", b"\x02a*c\nasn\n1\n\n/d/x.y_z.w\nab12ef00_asn.fits_1\n")
    seed("fuzz_rules", "embedded", b"\x0c[ab]c\nWfc\n-1\n*<DATASET_NAME>?\nab.c_d.e\n.hidden\n")


def association(name, columns, asn_prod=True, ascii_table=False):
    primary = fits.PrimaryHDU()
    if asn_prod is not None:
        primary.header["ASN_PROD"] = asn_prod
    kind = fits.TableHDU if ascii_table else fits.BinTableHDU
    table = kind.from_columns(columns)
    path = os.path.join(HERE, "corpus", "fuzz_asn_table", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fits.HDUList([primary, table]).writeto(path, overwrite=True)


def associations():
    names = ["AB12EF01", "AB12EF02", "AB12EF00"]
    types = ["EXP-DTH", "EXP-DTH", "PROD-DTH"]
    association("binary.fits", [
        fits.Column(name="MEMNAME", format="14A", array=names),
        fits.Column(name="MEMTYPE", format="14A", array=types),
        fits.Column(name="MEMPRSNT", format="L", array=[True, True, False]),
    ])
    association("ascii.fits", [
        fits.Column(name="MEMNAME", format="A14", array=names),
        fits.Column(name="MEMTYPE", format="A14", array=types),
        fits.Column(name="MEMPRSNT", format="A1", array=["T", "t", "F"]),
    ], asn_prod=False, ascii_table=True)
    association("long_name.fits", [
        fits.Column(name="MEMNAME", format="50A", array=["M" * 45]),
        fits.Column(name="MEMTYPE", format="8A", array=["EXP"]),
        fits.Column(name="MEMPRSNT", format="L", array=[True]),
    ], asn_prod=None)
    association("no_rows.fits", [
        fits.Column(name="MEMNAME", format="14A", array=[]),
        fits.Column(name="MEMTYPE", format="14A", array=[]),
        fits.Column(name="MEMPRSNT", format="L", array=[]),
    ])


def columns_of_every_kind(rows):
    """The association's three columns, then one column of each other kind the
    reader may meet (integers, reals, variable-length arrays of both kinds)."""
    names = ["AB12EF%02d" % (k + 1) for k in range(rows)]
    return [
        fits.Column(name="MEMNAME", format="14A", array=names),
        fits.Column(name="MEMTYPE", format="14A", array=["EXP-DTH"] * (rows - 1) + ["PROD-DTH"]),
        fits.Column(name="MEMPRSNT", format="L", array=[k % 2 == 0 for k in range(rows)]),
        fits.Column(name="SHORT", format="I", array=numpy.arange(rows, dtype="i2")),
        fits.Column(name="LONG", format="J", array=numpy.arange(rows, dtype="i4") * 100000),
        fits.Column(name="SINGLE", format="E", array=numpy.linspace(-1.5, 2.5, rows, dtype="f4")),
        fits.Column(name="DOUBLE", format="D", array=numpy.linspace(1e-300, 1e300, rows)),
        fits.Column(name="VARTEXT", format="PA()", array=["x" * (k + 1) for k in range(rows)]),
        fits.Column(name="VARLONG", format="PJ()",
                    array=numpy.array([numpy.arange(k + 1, dtype="i4") for k in range(rows)], dtype=object)),
        fits.Column(name="BIGTEXT", format="QA()", array=["y" * (2 * k + 1) for k in range(rows)]),
        fits.Column(name="BIGREAL", format="QD()",
                    array=numpy.array([numpy.linspace(0, 1, k + 2) for k in range(rows)], dtype=object)),
    ]


def write_hdus(name, hdus):
    path = os.path.join(HERE, "corpus", "fuzz_asn_table", name)
    fits.HDUList(hdus).writeto(path, overwrite=True)
    return path


def primary(asn_prod=True):
    hdu = fits.PrimaryHDU()
    hdu.header["ASN_PROD"] = asn_prod
    return hdu


def set_card(path, keyword, value):
    """Rewrites the first card of `keyword` in the file at `path` as
    `keyword = value`, value as written (a quoted text keeps its quotes), so
    that a header can say what no writer would write."""
    with open(path, "rb") as source:
        data = bytearray(source.read())
    for start in range(0, len(data), 80):
        if data[start:start + 9] == (keyword.ljust(8) + "=").encode():
            data[start:start + 80] = (keyword.ljust(8) + "= " + value).ljust(80).encode()
            break
    else:
        raise KeyError(keyword)
    with open(path, "wb") as out:
        out.write(data)


def whole_tables():
    """Whole files (every data block complete) whose tables hold every column
    kind the reader meets, in several HDUs, and the hand-made headers whose
    sizes the reading process must survive."""
    write_hdus("every_kind.fits", [primary(), fits.BinTableHDU.from_columns(columns_of_every_kind(4))])
    # The member columns themselves of other kinds: variable-length texts, and
    # numbers read as texts.
    write_hdus("variable_members.fits", [primary(False), fits.BinTableHDU.from_columns([
        fits.Column(name="MEMNAME", format="PA()", array=["AB12EF01", "AB12EF02", ""]),
        fits.Column(name="MEMTYPE", format="QA()", array=["EXP-DTH", "T" * 300, "PROD"]),
        fits.Column(name="MEMPRSNT", format="PL()",
                    array=numpy.array([[True], [False, True], []], dtype=object)),
    ])])
    write_hdus("numeric_members.fits", [primary(), fits.BinTableHDU.from_columns([
        fits.Column(name="MEMNAME", format="J", array=numpy.array([1, -2, 2147483647], dtype="i4")),
        fits.Column(name="MEMTYPE", format="D", array=[0.5, -1e-10, 1e308]),
        fits.Column(name="MEMPRSNT", format="I", array=numpy.array([1, 0, -1], dtype="i2")),
    ])])
    # Several HDUs: an image before the table, more tables after it.
    write_hdus("several_hdus.fits", [
        primary(),
        fits.BinTableHDU.from_columns(columns_of_every_kind(3)),
        fits.ImageHDU(numpy.arange(12, dtype="i2").reshape(3, 4)),
        fits.TableHDU.from_columns([
            fits.Column(name="MEMNAME", format="A10", array=["AB12EF09"]),
            fits.Column(name="COUNT", format="I6", array=[3]),
            fits.Column(name="RATIO", format="E12.4", array=[0.25]),
            fits.Column(name="WIDE", format="D20.10", array=[1e100]),
        ]),
        fits.BinTableHDU.from_columns(columns_of_every_kind(2)),
    ])
    write_hdus("image_first.fits", [
        primary(), fits.ImageHDU(numpy.zeros((2, 2), dtype="f4")),
        fits.BinTableHDU.from_columns(columns_of_every_kind(2)),
    ])
    # A variable-length text column that claims up to 2,000,000,000
    # characters; its first row holds more than CFITSIO reads at once.
    path = write_hdus("huge_variable_length.fits", [primary(), fits.BinTableHDU.from_columns([
        fits.Column(name="MEMNAME", format="PA()", array=["AB12EF01" * 5000, "AB12EF02"]),
        fits.Column(name="MEMTYPE", format="14A", array=["EXP-DTH", "PROD-DTH"]),
        fits.Column(name="MEMPRSNT", format="L", array=[True, False]),
    ])])
    set_card(path, "TFORM1", "'1PA(2000000000)'")
    # A text column wider than CFITSIO reads at once, its rows whole.
    write_hdus("wide_text_column.fits", [primary(), fits.BinTableHDU.from_columns([
        fits.Column(name="MEMNAME", format="14A", array=["AB12EF01", "AB12EF02"]),
        fits.Column(name="MEMTYPE", format="40000A", array=["EXP-DTH" * 5000, "PROD"]),
        fits.Column(name="MEMPRSNT", format="L", array=[True, False]),
    ])])
    # A text column of 1,000,000,000 characters a row, the row width to match;
    # the data ends long before.
    path = write_hdus("huge_text_column.fits", [primary(), fits.BinTableHDU.from_columns([
        fits.Column(name="MEMNAME", format="14A", array=["AB12EF01"]),
        fits.Column(name="MEMTYPE", format="14A", array=["EXP-DTH"]),
        fits.Column(name="MEMPRSNT", format="L", array=[True]),
    ])])
    set_card(path, "TFORM2", "'1000000000A'")
    set_card(path, "NAXIS1", str(14 + 1000000000 + 1))


def texts():
    seed("fuzz_text_to_fits", "lines.tra", "first line\nsecond, with a comma\n\nlast\n")
    seed("fuzz_text_to_fits", "no_final_line_feed.tra", "one\ntwo")
    seed("fuzz_text_to_fits", "nul_and_tabs.tra", b"a\x00b\tc\n\x00\n\xc3\xa9t\xc3\xa9\n")
    seed("fuzz_text_to_fits", "long_line.tra", ("word, " * 200) + "\n" + "x" * 1100)
    seed("fuzz_text_to_fits", "empty.tra", "")


def requests():
    # NUL-separated: directory, name, class, data type, name directory, members.
    seed("fuzz_request_file", "plain", b"/data/ab12cd01\0ab12cd01\0WFC\0SCIENCE\0/req/\0member.fits\0")
    seed("fuzz_request_file", "odd", b"$HOME/${X}\0a;b'c%d e\0A B\0\0dir\0odd name.fits\0x;y'z%.trl\0missing\0")
    seed("fuzz_request_file", "control", b"d\nDATASET_NAME=x\0n\nEND_FILE\0c\r\0t\x01\0/\0")


def main():
    resource_files()
    rules()
    associations()
    whole_tables()
    texts()
    requests()


if __name__ == "__main__":
    main()
