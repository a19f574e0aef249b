#!/usr/bin/python3
"""make_seeds.py - writes the seed corpora of the fuzz targets into corpus/<target>/.

Run once from any directory with an interpreter that has astropy; the output is
committed, so the fuzz build itself needs neither Python nor astropy.
"""
import os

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
    texts()
    requests()


if __name__ == "__main__":
    main()
