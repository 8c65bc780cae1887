// Moves: which old and new paths are paired, each once, and what is left listed.
#include "compare/moves.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zantor {
namespace {

FileEntry file(std::string_view name, uint32_t size, std::optional<uint32_t> crc = std::nullopt) {
  FileEntry e;
  e.name = name;
  e.size = size;
  if (crc) {
    e.crc = *crc;
    e.attrib |= ATTRIB_HAS_CRC;
  }
  return e;
}

Watched at(uint64_t inode) {
  Watched v;
  v.have = kHaveStat;
  v.device = 7;
  v.inode = inode;
  return v;
}

// Lists of one image pair watched for `words`; added and deleted with their inodes.
ChangeLists lists_of(unsigned words, std::vector<std::pair<FileEntry, uint64_t>> added,
                     std::vector<std::pair<FileEntry, uint64_t>> deleted) {
  ChangeLists lists;
  lists.watched.added.reset(words);
  lists.watched.deleted.reset(words);
  lists.watched.previous.reset(words);
  lists.watched.current.reset(words);
  for (const auto& [e, inode] : added) {
    lists.addedList.push_back(e);
    EXPECT_TRUE(lists.watched.added.append(at(inode)));
  }
  for (const auto& [e, inode] : deleted) {
    lists.deletedList.push_back(e);
    EXPECT_TRUE(lists.watched.deleted.append(at(inode)));
  }
  return lists;
}

void add_changed(ChangeLists& lists, const FileEntry& before, uint64_t old_inode,
                 const FileEntry& after, uint64_t new_inode) {
  lists.changedList.push_back(before);
  lists.changedList.push_back(after);
  EXPECT_TRUE(lists.watched.previous.append(at(old_inode)));
  EXPECT_TRUE(lists.watched.current.append(at(new_inode)));
}

std::string moves_of(const ChangeLists& lists) {
  std::string text;
  for (const MovedFile& m : lists.moved)
    text += std::string(lists.moved_from(m).name) + ">" + std::string(lists.moved_to(m).name) + " ";
  return text;
}

TEST(FindMoves, EachEndIsPairedOnceWithAPathOfTheSameFileAndContents) {
  // /a and /b were one file's two names; one new name /c: one move, the other deleted.
  ChangeLists lists = lists_of(kWatchInode, {{file("/c", 5), 10}, {file("/e", 3, 1), 30}},
                               {{file("/a", 5), 10}, {file("/b", 5), 10}, {file("/d", 3, 2), 30}});
  find_moves(lists);
  EXPECT_TRUE(lists.moves_sought);
  // /d and /e: the same inode, another checksum: a new file that took a freed inode.
  EXPECT_EQ("/a>/c ", moves_of(lists));
  EXPECT_TRUE(lists.added_moved(0));
  EXPECT_FALSE(lists.added_moved(1));
  EXPECT_EQ((std::vector<bool>{true, false, false}), lists.moved_deleted);
}

TEST(FindMoves, ARotatedLogMovesFromAChangedPathToAnAddedOneAndDownTheChain) {
  // app.log -> app.log.1 -> app.log.2; a new app.log.
  ChangeLists lists = lists_of(kWatchInode | kWatchMode, {{file("/l.2", 7), 21}}, {});
  add_changed(lists, file("/l", 9), 20, file("/l", 4), 22);
  add_changed(lists, file("/l.1", 7), 21, file("/l.1", 9), 20);
  find_moves(lists);
  EXPECT_EQ("/l>/l.1 /l.1>/l.2 ", moves_of(lists));
  EXPECT_TRUE(lists.moved_to(lists.moved[0]).name == "/l.1" && lists.moved[0].to_changed);
  EXPECT_FALSE(lists.moved[1].to_changed);
}

TEST(FindMoves, AFreedInodeTakenByAnotherFileOfTheSameSizeIsNoMove) {
  // /x and /y: another time; /p and /q: the same time and CRC-32, another hash; /m and
  // /n: all the same, a move.
  FileEntry y = file("/y", 5);
  y.wr_date = 1;
  FileEntry q = file("/q", 6, 9), n = file("/n", 4, 8);
  ChangeLists lists = lists_of(kWatchInode | kWatchSha256, {{n, 50}, {q, 40}, {y, 30}},
                               {{file("/m", 4, 8), 50}, {file("/p", 6, 9), 40}, {file("/x", 5), 30}});
  const unsigned char one[32] = {1}, two[32] = {2};
  lists.watched.added.set_hash(0, one);
  lists.watched.deleted.set_hash(0, one);
  lists.watched.added.set_hash(1, one);
  lists.watched.deleted.set_hash(1, two);
  find_moves(lists);
  EXPECT_EQ("/m>/n ", moves_of(lists));
}

TEST(FindMoves, NothingWhereAnImageLacksTheInode) {
  ChangeLists lists = lists_of(kWatchMode, {{file("/c", 5), 10}}, {{file("/a", 5), 10}});
  find_moves(lists);
  EXPECT_FALSE(lists.moves_sought);
  EXPECT_TRUE(lists.moved.empty());
  EXPECT_FALSE(lists.added_moved(0));
}

}  // namespace
}  // namespace zantor
