"""fits_dump.py FILE - prints what astropy reads from a FITS file, as JSON.

One object per HDU: "cards" (the 80-column card images, END left out),
"values" (keyword -> value, for keywords with a value), and for a table
"columns" (column names), "formats" (column formats), "rows" (each row's raw
characters, latin-1) and "fields" (each row's values as astropy gives them,
logical values as "T"/"F").
"""
import json
import sys

from astropy.io import fits


def plain(value):
    if isinstance(value, (bool, int, float, str)):
        return value
    try:
        return value.item()
    except AttributeError:
        return str(value)


def field_text(value):
    value = plain(value)
    if isinstance(value, bool):
        return "T" if value else "F"
    if isinstance(value, bytes):
        return value.decode("latin-1")
    return str(value)


def dump_hdu(hdu):
    out = {
        "cards": [card.image for card in hdu.header.cards],
        "values": {card.keyword: plain(card.value) for card in hdu.header.cards
                   if card.keyword and card.keyword not in ("COMMENT", "HISTORY")},
    }
    if isinstance(hdu, (fits.TableHDU, fits.BinTableHDU)):
        out["columns"] = list(hdu.columns.names)
        out["formats"] = [str(c.format) for c in hdu.columns]
        out["rows"] = []
        out["fields"] = []
        data = hdu.data
        if data is not None and len(data) > 0:
            width = data.itemsize
            raw = data.tobytes()
            out["rows"] = [raw[i:i + width].decode("latin-1") for i in range(0, len(raw), width)]
            out["fields"] = [[field_text(v) for v in row] for row in data]
    return out


def main():
    with fits.open(sys.argv[1]) as hdus:
        print(json.dumps([dump_hdu(hdu) for hdu in hdus]))


if __name__ == "__main__":
    main()
