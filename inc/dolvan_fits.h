// dolvan_fits.h - the reader of FITS association tables.
//
// An association file is a FITS file whose first extension is a table with
// one row per member of the association (member name, product type, presence
// flag, in that column order) and whose primary header carries the logical
// keyword ASN_PROD. A reader opens the file when it is constructed and closes
// it when it goes; each operation opens and closes its own part of the file,
// so they may be called in any order and any number of times. The platform's
// FITS layer reads the file in a process of its own, so a file that makes the
// FITS library crash, abort or hang fails the operation, with the layer's
// reason in the logged message, and never ends the caller.
#ifndef DOLVAN_FITS_H
#define DOLVAN_FITS_H

#include "dolvan_api.h"

#include <string>
#include <vector>

#include "fits_public.h"

class DOLVAN_API Dolvan_fits {
public:
    // Opens `filename` for reading. Throws No_entry<std::string> (empty entry)
    // "Error opening fits file" after logging, at Msg::E, "Error opening fits
    // file, " + the name, a line break and "Reason: " + the FITS layer's text.
    explicit Dolvan_fits(const std::string& filename);
    // Closes the file.
    ~Dolvan_fits();
    Dolvan_fits(const Dolvan_fits&) = delete;
    Dolvan_fits& operator=(const Dolvan_fits&) = delete;

    // Appends one entry per row of the table of extension 1 to each list, in
    // row order: the member name (at most 39 characters), the product type
    // (at most 4095 characters), and whether the presence flag starts with
    // "T" or "t" (a flag may be a word such as "TRUE" or "no", of at most 4095
    // characters; its first character decides). Every row adds its entries,
    // one whose member name is empty (or blank) too, so that entry k of the
    // rows appended is row k of the table: what to do with a row without a
    // name is the caller's. The lists are not emptied first. Throws No_entry<std::string> (empty entry), after logging at
    // Msg::E:
    // - "Error opening fits table" when the table cannot be opened (logged:
    //   "Error opening FITS file table: ", a line break, "Reason: " + text);
    //   the lists are unchanged;
    // - "Error reading fits table" when a row cannot be read, a value longer
    //   than its limit included (logged: "Error reading FITS table row, " + the
    //   row index counted from 0 + " Reason: " + text); the rows before it stay
    //   appended.
    void read_fits_table(std::vector<std::string>& member_name, std::vector<std::string>& product_type,
                         std::vector<bool>& present);

    // The value of ASN_PROD in the primary header. Throws No_entry<std::string>
    // (empty entry) "Error opening ASN_PROD keyword" when the primary header
    // cannot be opened, "Error reading ASN_PROD keyword" when the keyword is
    // missing or not logical; logs nothing.
    bool is_product_present();

private:
    // Opens `fileName` into _fid; logs the failure and returns false when it
    // cannot.
    bool open_fits(const std::string& fileName);

    FITS_ID _fid;
    bool _file_open;  // the destructor closes the file only when set
    int _nrows;  // rows of the association table, set when it is opened
    int _ncolumns;  // columns of the association table, set when it is opened
};

#endif
