#include "compare/dirs.h"

#include <new>

#include "platform/platform.h"
#include "text/patmat.h"

namespace zantor {

namespace {

// `e` with its name copied into `names`.
FileEntry kept(const FileEntry& e, NameStore& names) {
  FileEntry copy = e;
  if (!names.add(e.name, copy.name)) throw std::bad_alloc();
  return copy;
}

void copy_record(const WatchTable& from, size_t i, WatchTable& to) {
  if (!to.append_from(from, i, i + 1)) throw std::bad_alloc();
}

}  // namespace

void find_directory_changes(const Image& previous, const Image& current,
                            const UnwalkedPaths& unwalked,
                            const std::vector<std::string>& excludeList, ChangeLists& lists,
                            const PathRules* rules) {
  DirectoryChanges& d = lists.dirs;
  d = DirectoryChanges();
  const WatchTable& old_watch = previous.dirs_watch;
  const WatchTable& new_watch = current.dirs_watch;
  d.sought = (old_watch.words() & kWatchDirs) && (new_watch.words() & kWatchDirs) &&
             old_watch.size() == previous.dirs.size() && new_watch.size() == current.dirs.size();
  if (!d.sought) return;
  d.added_watch.reset(new_watch.words());
  d.current_watch.reset(new_watch.words());
  d.deleted_watch.reset(old_watch.words());
  d.previous_watch.reset(old_watch.words());
  const unsigned words = old_watch.words() & new_watch.words() & kDirectoryWords;
  size_t i = 0, k = 0;
  std::string upper;
  while (i < previous.dirs.size() || k < current.dirs.size()) {
    const int order = i == previous.dirs.size()  ? 1
                      : k == current.dirs.size() ? -1
                                                 : compare(previous.dirs[i], current.dirs[k]);
    if (order <= 0 ? isvalid(previous.dirs[i].name, excludeList)
                   : isvalid(current.dirs[k].name, excludeList)) {
      if (order <= 0) ++i;
      if (order >= 0) ++k;
    } else if (order < 0) {
      if (!unwalked.holds(previous.dirs[i].name)) {
        d.deleted.push_back(kept(previous.dirs[i], lists.names));
        copy_record(old_watch, i, d.deleted_watch);
      }
      ++i;
    } else if (order > 0) {
      d.added.push_back(kept(current.dirs[k], lists.names));
      copy_record(new_watch, k, d.added_watch);
      ++k;
    } else {
      const Watched p = old_watch.get(i);
      const Watched c = new_watch.get(k);
      unsigned differs = differing_watched(words, p, c);
      // Its subdirectories make its link count.
      if ((differs & kWatchInode) && p.device == c.device && p.inode == c.inode)
        differs &= ~kWatchInode;
      if (differs != 0 && rules != nullptr) {
        std::string_view path = current.dirs[k].name;
        if (!path.empty() && path.back() == kSeparator) path.remove_suffix(1);
        if (!rules->settings().watchRules.empty()) differs &= rules->watch_words(path, upper);
        if (!rules->settings().ignoreRules.empty()) differs &= ~rules->ignored_words(path, upper);
      }
      if (differs != 0) {
        d.changed.push_back(kept(previous.dirs[i], lists.names));
        d.changed.push_back(kept(current.dirs[k], lists.names));
        copy_record(old_watch, i, d.previous_watch);
        copy_record(new_watch, k, d.current_watch);
        d.differs.push_back(static_cast<uint16_t>(differs));
      }
      ++i;
      ++k;
    }
  }
}

}  // namespace zantor
