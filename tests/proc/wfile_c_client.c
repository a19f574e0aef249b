/* wfile_c_client.c - the whole-file writer and the fault injection are usable
 * from C: a C program writes a file whole through them. */
#include "trel_test_hooks.h"
#include "trel_wfile.h"

#include <string.h>

/* Writes `text` to `destination` through a whole-file writer, the nth counted
 * operation failing when `nth` > 0. Returns the commit's result (-1 when an
 * earlier step failed). */
int wfile_c_write(const char* destination, const char* text, int nth) {
    SYS_wfile* file;
    int result;
    SYS_inject_failure(nth);
    file = SYS_wfile_open(destination, 0);
    if (file == NULL) {
        result = -1;
    } else if (SYS_wfile_write(file, text, strlen(text)) != 0) {
        SYS_wfile_abort(file);
        result = -1;
    } else {
        result = SYS_wfile_commit(file);
    }
    SYS_inject_failure(0);
    return result;
}
