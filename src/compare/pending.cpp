#include "compare/pending.h"

#include <algorithm>
#include <cerrno>

#include "compare/change_finder.h"
#include "text/patmat.h"

namespace zantor {

Status find_pending(const Image& baseline, const Image& image,
                    const std::vector<std::string>& excludeList, ChangeLists& lists,
                    const PathRules* rules) {
  ChangeFinder finder(image, excludeList);
  finder.rules(rules);
  if (finder.begin(baseline)) {
    const WatchTable& table = baseline.watch;
    for (size_t i = 0; i < table.size(); ++i)
      finder.record(table.records().data() + i * table.record_size());
  }
  finder.end();
  lists = ChangeLists();
  if (Status s = finder.status(); s.failed()) return s;
  lists = finder.take_lists();
  return Status::ok();
}

std::vector<std::string_view> pending_paths(const ChangeLists& pending,
                                            const std::vector<std::string>& patterns) {
  std::vector<std::string> upper;
  upper.reserve(patterns.size());
  for (const std::string& p : patterns) upper.push_back(upper_ascii(p));
  std::vector<std::string_view> paths;
  std::string scratch;
  auto take = [&](std::string_view path) {
    if (upper.empty() || isvalid(path, upper, scratch)) paths.push_back(path);
  };
  for (const FileEntry& e : pending.addedList) take(e.name);
  for (const FileEntry& e : pending.deletedList) take(e.name);
  for (size_t i = 0; i + 1 < pending.changedList.size(); i += 2) take(pending.changedList[i].name);
  std::sort(paths.begin(), paths.end(), [](std::string_view a, std::string_view b) {
    FileEntry x, y;
    x.name = a;
    y.name = b;
    return compare(x, y) < 0;
  });
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

Image accept_into(const Image& baseline, const Image& last,
                  const std::vector<std::string_view>& accepted) {
  Image out;
  const WatchTable& old_watch = baseline.watch;
  const WatchTable& new_watch = last.watch;
  const unsigned words = old_watch.words() == new_watch.words()
                             ? new_watch.words()
                             : old_watch.words() & new_watch.words();
  out.watch.reset(words);
  out.entries.reserve(std::max(baseline.entries.size(), last.entries.size()));
  auto is_accepted = [&](std::string_view path) {
    return std::binary_search(accepted.begin(), accepted.end(), path,
                              [](std::string_view a, std::string_view b) {
                                FileEntry x, y;
                                x.name = a;
                                y.name = b;
                                return compare(x, y) < 0;
                              });
  };
  auto put = [&](const Image& from, size_t i) {
    out.entries.push_back(from.entries[i]);
    if (words != 0 && !from.watch.empty() && i < from.watch.size()) {
      if (!out.watch.append(from.watch.get(i))) throw std::bad_alloc();
    } else if (words != 0) {
      if (!out.watch.append(Watched())) throw std::bad_alloc();
    }
  };
  // One merge of the two images in compare() order: an accepted path from the last
  // image, every other from the baseline.
  size_t i = 0, j = 0;
  const auto& b = baseline.entries;
  const auto& l = last.entries;
  while (i < b.size() || j < l.size()) {
    const int order = i == b.size() ? 1 : j == l.size() ? -1 : compare(b[i], l[j]);
    if (order < 0) {
      if (!is_accepted(b[i].name)) put(baseline, i);
      ++i;
    } else if (order > 0) {
      if (is_accepted(l[j].name)) put(last, j);
      ++j;
    } else {
      if (is_accepted(l[j].name))
        put(last, j);
      else
        put(baseline, i);
      ++i;
      ++j;
    }
  }
  return out;
}

}  // namespace zantor
