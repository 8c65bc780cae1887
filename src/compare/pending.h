// The review's comparisons (BASELINE): what is pending, the baseline against an image by
// the rules of change detection, and the baseline that accepting some of it makes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/changes.h"
#include "core/entry.h"
#include "core/status.h"

namespace zantor {

class PathRules;

// Fills `lists` with what differs between `baseline` (as the previous image, its watched
// records in its table) and `image`, by the rules of findchanges() (with `rules`, the
// per-path WATCH and IGNORE lines, as ChangeFinder::rules() takes them), printing nothing.
Status find_pending(const Image& baseline, const Image& image,
                    const std::vector<std::string>& excludeList, ChangeLists& lists,
                    const PathRules* rules = nullptr);

// The paths of `pending` whose path matches one of `patterns` (patmat, as EXCLUDE
// matches): each once, in compare() order. All of them when `patterns` is empty.
std::vector<std::string_view> pending_paths(const ChangeLists& pending,
                                            const std::vector<std::string>& patterns);

// The baseline that accepting `accepted` (paths of pending, in compare() order) makes:
// each of those paths as `last` holds it (or gone, when `last` holds it no more), every
// other as `baseline` holds it. Its names point into both images, which must outlive it.
// The watched words are those both images hold (all of `last`'s when the baseline has
// the same). Throws std::bad_alloc.
Image accept_into(const Image& baseline, const Image& last,
                  const std::vector<std::string_view>& accepted);

}  // namespace zantor
