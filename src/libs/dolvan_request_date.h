// dolvan_request_date.h - the request date of an archive request: a date
// whose request file name no other request holds, or is about to hold.
//
// A request file is named by its request date (to the second) and the first
// 19 characters of the dataset name (VAMREQ_filename), so two datasets
// sharing those characters, archived in the same second, would be given one
// file: the second would replace the first, whose archive row would be left
// with no request behind it. The request date is the driver's to choose, so
// it chooses one whose name is free:
//   - no file of that name in the request directory;
//   - no vams_archive row of that request date whose dataset's request file
//     would have that name (a host that recorded an archive and stopped
//     before writing its file has still taken the name);
//   - no other host choosing that name at the same moment: the name is
//     locked against other hosts (kadb_hold) from the choice until the
//     request file is written.
// The date of a pending row, which the row's rerun must keep, is accepted
// only when its file is absent or holds the same dataset's request.
//
// Used by the driver inside the records transaction, on query slot 1.
#ifndef DOLVAN_REQUEST_DATE_H
#define DOLVAN_REQUEST_DATE_H

#include <ctime>
#include <string>

#include "vamreq_public.h"

class Request_date {
public:
    // For the request `request` of `dataset` (its first dataset entry, of
    // archive class `archive_class`, names the file), whose files go to
    // `request_dir` (ending with "/").
    Request_date(VAMREQ request, const std::string& request_dir, const std::string& dataset,
                 const std::string& archive_class);
    // Releases the name, if held.
    ~Request_date();
    Request_date(const Request_date&) = delete;
    Request_date& operator=(const Request_date&) = delete;

    // Accepts `reqdate`, the request date of the dataset's pending row.
    // Throws Bad_val naming the file when a file of its name holds the request
    // of another dataset.
    void take_pending(time_t reqdate);
    // Returns the first date from `earliest` on, second by second, whose file
    // name is free (see the file comment), and holds that name. Throws
    // Bad_val when none of the next MAX_TRIES seconds is free, when the name
    // cannot be locked (the text names it and gives the layer's reason), or
    // when the lookup of the rows fails.
    time_t choose_free(time_t earliest);
    // Lets other hosts choose the name again: call once the request file is
    // written. Nothing when no name is held.
    void release();

    // Seconds tried by choose_free before it gives up.
    static const int MAX_TRIES = 60;

private:
    std::string file_name(VAMREQ request, time_t reqdate) const;
    std::string file_name_of(const std::string& dataset, time_t reqdate) const;
    bool taken_by_row(time_t reqdate, const std::string& name) const;
    std::string holder_of(const std::string& name) const;
    void hold(const std::string& name);

    VAMREQ _request;
    std::string _request_dir;
    std::string _dataset;
    std::string _archive_class;
    std::string _held;  // the lock name held, or ""
};

#endif
