// dolvan_fits.cpp - the reader of FITS association tables.
#include "dolvan_fits.h"

#include "dolvan_common.h"
#include "msg.h"
#include "trel_exceptions.h"

namespace {

// Row buffers: a member name of at most 39 characters, a product type of at
// most 4095. The presence flag is decided by its first character, so its
// column may hold a word ("TRUE", "no") as wide as a product type.
constexpr int MEMBER_SIZE = 40;
constexpr int TYPE_SIZE = static_cast<int>(TEXT_BUFFER_SIZE);
constexpr int PRESENCE_SIZE = static_cast<int>(TEXT_BUFFER_SIZE);

[[noreturn]] void fail(const std::string& message) { throw No_entry<std::string>("", message); }

}  // namespace

Dolvan_fits::Dolvan_fits(const std::string& filename) : _fid(0), _file_open(false), _nrows(0), _ncolumns(0) {
    if (!open_fits(filename)) fail("Error opening fits file");
    _file_open = true;
}

Dolvan_fits::~Dolvan_fits() {
    // The file was only read: its close cannot lose anything.
    if (_file_open) (void)FITS_close_file(_fid);
}

bool Dolvan_fits::open_fits(const std::string& fileName) {
    int status = FITS_open_file(&_fid, fileName.c_str(), 0);
    if (status == FITS_OK) return true;
    Msg msg("");
    msg << sev(Msg::E) << "Error opening fits file, " << fileName << std::endl
        << "Reason: " << FITS_errmsg(status) << endm;
    return false;
}

void Dolvan_fits::read_fits_table(std::vector<std::string>& member_name, std::vector<std::string>& product_type,
                                  std::vector<bool>& present) {
    Msg msg("");
    int status = FITS_open_old_table(_fid, 1, &_nrows, &_ncolumns);
    if (status != FITS_OK) {
        msg << sev(Msg::E) << "Error opening FITS file table: " << std::endl
            << "Reason: " << FITS_errmsg(status) << endm;
        fail("Error opening fits table");
    }
    char mem[MEMBER_SIZE];
    std::vector<char> type(TYPE_SIZE);
    std::vector<char> pres(PRESENCE_SIZE);
    for (int i = 0; i < _nrows; ++i) {
        status = FITS_read_table(_fid, mem, MEMBER_SIZE, type.data(), TYPE_SIZE, pres.data(), PRESENCE_SIZE,
                                 static_cast<char*>(nullptr));
        if (status != FITS_OK) {
            msg << sev(Msg::E) << "Error reading FITS table row, " << i << " Reason: " << FITS_errmsg(status) << endm;
            (void)FITS_close_table(_fid);  // already failing; the table was only read
            fail("Error reading fits table");
        }
        member_name.push_back(mem);
        product_type.push_back(type.data());
        present.push_back(pres[0] == 'T' || pres[0] == 't');
    }
    (void)FITS_close_table(_fid);  // the table was only read: its close cannot lose anything
}

bool Dolvan_fits::is_product_present() {
    if (FITS_open_old_img(_fid, 0) != FITS_OK) fail("Error opening ASN_PROD keyword");
    int value = 0;
    if (FITS_read_bool_keyword(_fid, "ASN_PROD", &value) != FITS_OK) {
        FITS_close_image(_fid);
        fail("Error reading ASN_PROD keyword");
    }
    FITS_close_image(_fid);
    return value != 0;
}
