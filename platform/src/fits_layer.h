// fits_layer.h - what the units of the platform's FITS layer share: the
// handle of an open file, the layer's error numbers and the recording of its
// failures, what a header card is, and the parts of writing and reading that
// the operations on any open file (fits.cpp) reach.
//
// The layer's units: fits.cpp (the open files, the errors, the operations on
// any open file), fits_write.cpp, fits_read.cpp (in this process and in a
// child process) and fits_header_guard.cpp (the check of headers before
// CFITSIO reads them). Internal to the FITS layer: not installed, not part of
// its contract (that is fits_public.h).
#ifndef TREL_FITS_LAYER_H
#define TREL_FITS_LAYER_H

#include "fits_public.h"

#include <fitsio.h>

#include "isolated_child.h"
#include "trel_wfile.h"

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fits_layer {

// The layer's own error numbers; CFITSIO's statuses all lie below them. An
// enum, so that the switch giving their texts is checked for a missing one.
enum Own_error : int {
    BAD_HANDLE = 1001,  // no open file has this handle
    WRONG_MODE = 1002,  // a reading operation on a file being written, or the reverse
    BAD_ARGUMENT = 1003,  // a null pointer, an unknown mode, a negative count
    OUT_OF_ORDER = 1004,  // an operation in the wrong place (card after END, row outside a table)
    CARD_TOO_LONG = 1005,  // a header card of more than 80 columns
    BAD_FORMAT = 1006,  // a column format that is not Aw, Iw, Fw.d, Ew.d or Dw.d
    ROW_COUNT = 1007,  // more or fewer rows than the table declared
    VALUE_TOO_LONG = 1008,  // a value read does not fit the caller's buffer
    NOT_A_TABLE = 1009,  // the extension asked for holds no table
    TABLE_LAYOUT = 1010,  // the table's header disagrees with the table started
    SYSTEM = 1011,  // a file system call failed
    UNSUPPORTED = 1012,  // a column that cannot be delivered as one text
    NOT_LOGICAL = 1013,  // a keyword read as logical holds another value
    OUT_OF_MEMORY = 1014,  // memory ran out
    BAD_HEADER = 1015,  // a header that CFITSIO cannot be given safely
    READER_FAILED = 1016,  // the process reading the file ended, or did not answer in time
};

// The columns of a header card.
constexpr int CARD_WIDTH = 80;

// What a file being read has open: nothing, the table of an extension (rows
// can be read), or a header (keywords can be read).
enum class Open_part { none, table, header };

// A column of a table being read.
struct Read_column {
    int type_code = 0;
    long long repeat = 0;
    std::vector<char> text;  // CFITSIO's output area for one value
};

// Starts the write-out of the rows of a FITS file being written while more
// rows follow, so that the flush of the commit finds most of the file on its
// way to the disk already, instead of writing all of it then. Only ranges
// well behind the writing are started (CFITSIO buffers its last records, and
// the header is written again when the rows are counted); errors are the
// commit's flush's to report, so none are kept here.
class Early_writeback {
public:
    Early_writeback() = default;
    ~Early_writeback();
    Early_writeback(const Early_writeback&) = delete;
    Early_writeback& operator=(const Early_writeback&) = delete;
    // The file `path` holds at least `bytes` bytes written; starts the
    // write-out of what lies far enough behind them.
    void written(const char* path, long long bytes);

private:
    int _fd = -1;
    long long _started = 0;  // bytes from the start whose write-out was started (or never will be)
};

// Hands the blocks of rows of the tables of a file being written to CFITSIO
// on a thread of its own, so that the caller fills the next block while the
// kernel takes the last one, and starts their write-out behind them (above).
// One block is written at a time, and CFITSIO (built reentrant) sees the
// file from one thread at a time: the caller waits for the block in flight
// (settle()) before any other operation on the file. Where no thread can be
// made, each block is written by the caller.
class Row_writer {
public:
    Row_writer() = default;
    ~Row_writer();
    Row_writer(const Row_writer&) = delete;
    Row_writer& operator=(const Row_writer&) = delete;
    // Starts writing `bytes` bytes of whole rows at `rows`, the first of them
    // row `first_row` of the current table of `fptr`, which is the file at
    // `path`; `written` is the number of bytes of rows the table will hold
    // then. `rows` must stay as it is until settle() returns. No block may
    // be in flight. `last` writes it before returning, on the caller's
    // thread: nothing would be filled meanwhile, and a table of one block
    // needs no thread.
    void start(fitsfile* fptr, const char* path, long long first_row, const unsigned char* rows, long long bytes,
               long long written, bool last);
    // Waits for the block in flight, if any, and returns the CFITSIO status of
    // the first block that failed since the last settle() (0: none); its
    // system error number (0: none) goes to `*error` when not null.
    int settle(int* error = nullptr);
    // Settles and ends the thread.
    void stop();

private:
    struct Block {
        fitsfile* fptr = nullptr;
        const char* path = nullptr;
        long long first_row = 0;
        const unsigned char* rows = nullptr;
        long long bytes = 0;
        long long written = 0;
    };
    // Writes `block`; returns its CFITSIO status and, after a failure, the
    // system error number of the write (errno of the thread that wrote) in
    // `error`.
    int write(const Block& block, int& error);
    void run();

    Early_writeback _writeback;
    std::thread _worker;
    std::mutex _mutex;
    std::condition_variable _wake;
    Block _block;  // under _mutex: the block in flight
    bool _in_flight = false;  // under _mutex
    bool _stopping = false;  // under _mutex
    int _status = 0;  // under _mutex: the first failure since the last settle()
    int _error = 0;  // under _mutex: that failure's system error number
    bool _no_thread = false;  // a thread could not be made: blocks are written by the caller
};

// An open file, reading (mode 0) or writing (mode 2), with the state of the
// operations in progress on it.
struct Handle {
    fitsfile* fptr = nullptr;
    int mode = 0;
    std::string name;  // the file name as the caller gave it
    SYS_wfile* wfile = nullptr;  // writing: the whole file being written
    int error = 0;  // writing: first failure; the file will not be kept

    // Writing.
    long total_cards = 0;  // cards written to the whole file
    bool header_ended = false;  // the current header took its END card
    bool in_table = false;
    bool table_checked = false;  // the table's header was compared with the table started
    bool count_rows = false;  // the table takes every row written (FITS_COUNT_ROWS)
    long long declared_rows = 0;
    long long rows_written = 0;
    std::vector<int> widths;
    size_t row_width = 0;
    // Room for a block of whole rows, `chunk_size` bytes, and the block being
    // written while it fills (made when a table needs a second block). Both
    // are left uninitialized: a small table touches only what it fills.
    std::unique_ptr<char[]> chunk;
    std::unique_ptr<char[]> spare_chunk;
    size_t chunk_size = 0;
    size_t chunk_used = 0;  // bytes of rows in `chunk` not yet handed to CFITSIO
    long long chunk_first_row = 1;
    Row_writer row_writer;

    // Reading.
    Open_part open_part = Open_part::none;
    long long nrows = 0;
    long long next_row = 1;
    std::vector<Read_column> columns;
    // Extension headers (HDUs 1 to this) whose cards were checked before
    // CFITSIO read them.
    int checked_headers = 0;
    // Reading in a child: the child holding the file open, and why it is
    // gone once it is.
    std::unique_ptr<Isolated_child> reader;
    std::string reader_failure;
};

// The number of the last failure (FITS_err).
extern int g_last_error;
// The full text of the last failure of each error number.
extern std::map<int, std::string> g_error_texts;

// Records a failure and returns its number.
int fail(int number, const std::string& text);

// Records a CFITSIO failure of `what`, with CFITSIO's status text and the
// detail lines of its message stack, and returns the status. For a failure
// to create or write the file, `system_error` (errno just after the CFITSIO
// call, 0 when not known) gives the system's reason first ("File too large",
// "No space left on device"), which CFITSIO's own text does not name.
// CFITSIO's detail names the file as CFITSIO opened it; where that is not
// the caller's name (a file being written, whose data has a private name),
// `opened_as` is replaced by `shown_as` in it.
int cfitsio_fail(int status, const std::string& what, int system_error = 0, const std::string& opened_as = "",
                 const std::string& shown_as = "");

// Records the failure of a system call (`what`, failed with `error_number`)
// as SYSTEM, with the system's text, and returns SYSTEM.
int system_fail(const std::string& what, int error_number);

// The handle `fid` names, or null after recording the failure. CFITSIO's
// message stack is emptied so that a failure reports only its own details;
// the per-row writer, which calls CFITSIO only now and then, leaves it alone.
Handle* find_handle(FITS_ID fid, int mode, const char* operation, bool clear_messages = true);

// A card of exactly "END" followed by blanks ends the header being written.
bool is_end_card(const char* card, size_t length);

// Runs one operation of the layer so that no C++ exception leaves it: a
// failure to get memory becomes the layer's error OUT_OF_MEMORY.
template <class Operation>
int guarded(Operation operation) {
    try {
        return operation();
    } catch (...) {
        g_last_error = OUT_OF_MEMORY;
        return OUT_OF_MEMORY;
    }
}

// Writing (fits_write.cpp).

// Creates the file that stands in for `name` while it is written: a
// whole-file writer by name, under whose free temporary name CFITSIO creates
// its file. Returns FITS_OK or an error number.
int create_temporary(Handle& handle);

// Drops a file being written: CFITSIO's handle and the temporary file go.
void delete_written_file(Handle& handle);

// Closes a file being written and puts it in place; a file that failed is
// deleted instead. Returns FITS_OK or an error number.
int complete_written_file(Handle& handle);

// Ends the table being written in the file `fid` names (FITS_close_table on
// a file open for writing). Returns FITS_OK or an error number.
int close_written_table(FITS_ID fid);

// Reading (fits_read.cpp).

// Opens the existing file `handle` names for reading: in a child process of
// its own (see fits_read.cpp), or in this process while reading in a child
// is off (fits_read_in_child). Returns FITS_OK or an error number.
int open_read_file(Handle& handle);

// Ends the reading of the open table of a file being read
// (FITS_close_table on a file open for reading).
int close_read_table(Handle& handle);

}  // namespace fits_layer

#endif
