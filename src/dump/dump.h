// zantor-dump: shows what an image file or a change data file holds, as text or as
// JSON Lines, or only checks that it is sound.
#pragma once

#include <functional>
#include <string_view>

#include "platform/platform.h"
#include "text/display.h"

namespace zantor {

// Runs zantor-dump once with its command line and returns its exit status: 0 when every
// file was read and is sound, 1 when one was not, 2 for a command line it cannot take.
// The files, and the key file, are read through `file_reader`. Listings go to standard
// output (`streams`); messages go to `to_stderr`, a line each, so that they never mix with
// a listing that another program reads.
// `charset` is the one the listing of --diff draws its box characters in (the user's
// locale's, as zantor's own listing).
int run_dump(StandardStreams& streams, FileReader& file_reader, int argc, const char* const* argv,
             const std::function<void(std::string_view)>& to_stderr,
             Charset charset = Charset::kUtf8);

}  // namespace zantor
