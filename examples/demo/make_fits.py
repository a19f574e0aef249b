#!/usr/bin/python3
"""make_fits.py - writes the example datasets' FITS files (run once; the output is committed).

Three datasets under data/:
  ab12cd01, ab12cd02  single exposures (data id wfc): raw and flt images and an ASCII trailer;
  ab12ef00            an association (data id asn): its association table and two member
                      exposures.
Each image is 8 x 8 pixels so that the files stay small.
"""
import os

import numpy as np
from astropy.io import fits

HERE = os.path.dirname(os.path.abspath(__file__))


def image(path, dataset, kind, seed):
    data = (np.arange(64, dtype=np.int16).reshape(8, 8) + seed)
    header = fits.Header()
    header["ROOTNAME"] = (dataset, "dataset name")
    header["FILETYPE"] = (kind, "kind of file")
    header["TELESCOP"] = ("DEMO", "example data")
    fits.PrimaryHDU(data=data, header=header).writeto(path, overwrite=True)


def association(path, dataset, members):
    primary = fits.PrimaryHDU()
    primary.header["ROOTNAME"] = (dataset, "association name")
    primary.header["ASN_PROD"] = (True, "the product is present")
    names = [m[0] for m in members]
    table = fits.BinTableHDU.from_columns([
        fits.Column(name="MEMNAME", format="14A", array=names),
        fits.Column(name="MEMTYPE", format="14A", array=[m[1] for m in members]),
        fits.Column(name="MEMPRSNT", format="L", array=[m[2] for m in members]),
    ])
    table.header["EXTNAME"] = "ASN"
    fits.HDUList([primary, table]).writeto(path, overwrite=True)


def trailer(path, dataset, lines):
    with open(path, "w") as out:
        for line in lines:
            out.write(f"{dataset}: {line}\n")


def main():
    for number, dataset in enumerate(["ab12cd01", "ab12cd02"]):
        directory = os.path.join(HERE, "data", dataset)
        os.makedirs(directory, exist_ok=True)
        image(os.path.join(directory, f"{dataset}_raw.fits"), dataset, "RAW", number)
        image(os.path.join(directory, f"{dataset}_flt.fits"), dataset, "FLT", number + 10)
        trailer(os.path.join(directory, f"{dataset}.trl"), dataset,
                ["calibration started", "flat field applied", "calibration ended"])

    group = "ab12ef00"
    directory = os.path.join(HERE, "data", group)
    os.makedirs(directory, exist_ok=True)
    association(os.path.join(directory, f"{group}_asn.fits"), group,
                [("AB12EF01", "EXP-DTH", True), ("AB12EF02", "EXP-DTH", True),
                 ("AB12EF00", "PROD-DTH", False)])
    for number, member in enumerate(["ab12ef01", "ab12ef02"]):
        image(os.path.join(directory, f"{member}_raw.fits"), member, "RAW", 20 + number)


if __name__ == "__main__":
    main()
