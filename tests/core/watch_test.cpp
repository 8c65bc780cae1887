#include "core/watch.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace zantor {
namespace {

Watched sample(uint32_t n) {
  Watched v;
  v.have = kHaveStat | kHaveTarget | kHaveXattrs | kHaveLabel | kHaveHash;
  v.uid = n;
  v.gid = n + 1;
  v.mode = 0104755;
  v.device = 0x1122334455667788ull;
  v.inode = n * 1000ull;
  v.links = 3;
  v.ctime_sec = -5;
  v.ctime_nsec = 999999999;
  v.mtime_sec = 1700000000;
  v.mtime_nsec = n;
  v.size = 5ull << 32;
  v.target = n % 2 ? "a/b" : "";
  v.label = "system_u:object_r:bin_t:s0";
  for (size_t i = 0; i < v.xattr_digest.size(); ++i) v.xattr_digest[i] = static_cast<unsigned char>(i + n);
  for (size_t i = 0; i < v.hash.size(); ++i) v.hash[i] = static_cast<unsigned char>(255 - i);
  return v;
}

void expect_same(const Watched& a, const Watched& b, unsigned words) {
  EXPECT_EQ(a.have, b.have);
  if (words & kWatchOwner) {
    EXPECT_EQ(std::make_pair(a.uid, a.gid), std::make_pair(b.uid, b.gid));
  }
  if (words & kWatchMode) {
    EXPECT_EQ(a.mode, b.mode);
  }
  if (words & kWatchInode) {
    EXPECT_EQ(a.device, b.device);
    EXPECT_EQ(a.inode, b.inode);
    EXPECT_EQ(a.links, b.links);
  }
  if (words & kWatchCtime) {
    EXPECT_EQ(a.ctime_sec * 1000000000 + a.ctime_nsec, b.ctime_sec * 1000000000 + b.ctime_nsec);
  }
  if (words & kWatchMtime) {
    EXPECT_EQ(a.mtime_sec * 1000000000 + a.mtime_nsec, b.mtime_sec * 1000000000 + b.mtime_nsec);
  }
  if (words & kWatchSize) {
    EXPECT_EQ(a.size, b.size);
  }
  if (words & kWatchTarget) {
    EXPECT_EQ(a.target, b.target);
  }
  if (words & kWatchXattrs) {
    EXPECT_EQ(a.xattr_digest, b.xattr_digest);
    EXPECT_EQ(a.label, b.label);
  }
  const size_t n = hash_size(words);
  EXPECT_TRUE(std::equal(a.hash.begin(), a.hash.begin() + n, b.hash.begin()));
}

TEST(WatchTest, WordsAndRecordSizes) {
  EXPECT_EQ(watch_word_bit("owner"), kWatchOwner);
  EXPECT_EQ(watch_word_bit("sha512"), kWatchSha512);
  EXPECT_EQ(watch_word_bit("Owner"), 0u);
  EXPECT_EQ(watch_word_bit(""), 0u);
  for (unsigned i = 0; i < kWatchWordCount; ++i)
    EXPECT_EQ(watch_word_bit(watch_word_name(1u << i)), 1u << i);
  EXPECT_EQ(watch_record_size(0), 0u);
  EXPECT_EQ(watch_record_size(kWatchOwner), 9u);
  EXPECT_EQ(watch_record_size(kWatchStatWords | kWatchTarget), 69u);
  EXPECT_EQ(watch_record_size(kWatchAllWords & ~kWatchSha512), 1 + 8 + 4 + 20 + 12 + 12 + 8 + 4 + 36 + 32u);
}

TEST(WatchTest, RecordsRoundTripUnderEveryWordSet) {
  for (unsigned words : {unsigned{kWatchOwner}, kWatchMode | kWatchInode, kWatchCtime | kWatchMtime,
                         kWatchSize | kWatchTarget, unsigned{kWatchXattrs}, unsigned{kWatchSha256},
                         kWatchAllWords & ~kWatchSha256}) {
    WatchTable table;
    table.reset(words);
    for (uint32_t n = 0; n < 5; ++n) ASSERT_TRUE(table.append(sample(n)));
    ASSERT_EQ(table.size(), 5u);
    // Through the stored bytes into another table, then put in another order.
    WatchTable copy;
    copy.reset(words);
    ASSERT_TRUE(copy.assign(table.records(), table.pool()));
    copy.permute({4, 3, 2, 1, 0});
    for (uint32_t n = 0; n < 5; ++n) {
      Watched expected = sample(n);
      // Values the words do not hold are not kept; an empty target is still a target.
      uint8_t have = kHaveStat * ((words & kWatchStatWords) != 0) |
                     kHaveTarget * ((words & kWatchTarget) != 0) |
                     (kHaveXattrs | kHaveLabel) * ((words & kWatchXattrs) != 0) |
                     kHaveHash * ((words & kWatchHashes) != 0);
      expected.have &= have;
      SCOPED_TRACE(words);
      expect_same(copy.get(4 - n), expected, words);
    }
  }
}

TEST(WatchTest, SetHashMarksTheRecord) {
  WatchTable table;
  table.reset(kWatchMode | kWatchSha256);
  Watched v;
  v.have = kHaveStat;
  ASSERT_TRUE(table.append(v));
  unsigned char hash[32];
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<unsigned char>(i);
  table.set_hash(0, hash);
  const Watched got = table.get(0);
  EXPECT_EQ(got.have, kHaveStat | kHaveHash);
  EXPECT_TRUE(std::equal(hash, hash + 32, got.hash.begin()));
}

TEST(WatchTest, AssignRefusesRecordsThatDoNotFitTheirPool) {
  WatchTable table;
  table.reset(kWatchTarget | kWatchMode);
  ASSERT_TRUE(table.append(sample(1)));  // target "a/b": pool "\3\0a/b"
  const std::vector<unsigned char> records = table.records();
  const std::string pool = table.pool();
  struct Case {
    const char* what;
    std::vector<unsigned char> records;
    std::string pool;
  };
  std::vector<Case> cases;
  cases.push_back({"record cut", {records.begin(), records.end() - 1}, pool});
  cases.push_back({"pool cut", records, pool.substr(0, 4)});
  cases.push_back({"no pool", records, ""});
  auto offset_past = records;
  offset_past.back() = 0x7f;  // the target's offset, high byte
  cases.push_back({"offset past the pool", offset_past, pool});
  auto foreign_have = records;
  foreign_have[0] |= kHaveHash;  // no hash word
  cases.push_back({"have bit of a word not held", foreign_have, pool});
  for (const Case& c : cases) {
    WatchTable copy;
    copy.reset(kWatchTarget | kWatchMode);
    EXPECT_FALSE(copy.assign(c.records, c.pool)) << c.what;
    EXPECT_EQ(copy.size(), 0u) << c.what;
  }
  WatchTable copy;
  copy.reset(kWatchTarget | kWatchMode);
  EXPECT_TRUE(copy.assign(records, pool));
}

TEST(WatchTest, UnreadableAttributesKeepTheirReasonAndNothingElse) {
  const unsigned words = kWatchMode | kWatchXattrs;
  WatchTable table;
  table.reset(words);
  Watched v = sample(1);
  v.have |= kHaveXattrError;
  v.xattr_error = 7;  // E2BIG
  ASSERT_TRUE(table.append(v));
  ASSERT_TRUE(table.append(sample(2)));
  EXPECT_TRUE(table.pool().empty() == false);  // the second record's label
  const Watched got = table.get(0);
  EXPECT_EQ(kHaveStat | kHaveXattrs | kHaveXattrError, got.have);  // no label
  EXPECT_EQ(7u, got.xattr_error);
  EXPECT_EQ((std::array<unsigned char, kXattrDigestSize>{}), got.xattr_digest);
  EXPECT_EQ(0u, table.get(1).xattr_error);

  // Stored: the reason, then zeros, in the digest's place. Any other bytes are no record
  // this program writes.
  const std::vector<unsigned char> records = table.records();
  const std::string pool = table.pool();
  const size_t reason = 1 + 4;  // have, mode
  EXPECT_EQ(7, records[reason]);
  struct Case {
    const char* what;
    size_t at;
    unsigned char value;
  } cases[] = {
      {"no reason", reason, 0},
      {"bytes after the reason", reason + 31, 1},
      {"with a label", 0, kHaveStat | kHaveXattrs | kHaveXattrError | kHaveLabel},
      {"without the attributes", 0, kHaveStat | kHaveXattrError},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> changed = records;
    changed[c.at] = c.value;
    WatchTable copy;
    copy.reset(words);
    EXPECT_FALSE(copy.assign(changed, pool)) << c.what;
  }
  WatchTable copy;
  copy.reset(words);
  ASSERT_TRUE(copy.assign(records, pool));
  EXPECT_EQ(7u, copy.get(0).xattr_error);
  // A table without the word has no place for it.
  WatchTable without;
  without.reset(kWatchMode);
  ASSERT_TRUE(without.append(v));
  EXPECT_EQ(kHaveStat, without.get(0).have);
}

TEST(WatchTest, ValuesTooLongForThePoolAreRefused) {
  WatchTable table;
  table.reset(kWatchTarget);
  Watched v;
  v.have = kHaveTarget;
  const std::string longest(kMaxPoolValue, 'x');
  v.target = longest;
  EXPECT_TRUE(table.append(v));
  const std::string too_long(kMaxPoolValue + 1, 'x');
  v.target = too_long;
  EXPECT_FALSE(table.append(v));
  EXPECT_EQ(table.size(), 1u);
}

TEST(WatchTableTest, PermuteMovesEachRecordToItsPlace) {
  // Fixed points, a swap, a long cycle and several cycles at once.
  std::vector<std::vector<uint32_t>> orders = {
      {}, {0}, {0, 1, 2}, {1, 0, 2}, {1, 2, 3, 4, 0}, {4, 0, 1, 2, 3}, {2, 3, 0, 1, 5, 4}};
  // And a large one of long cycles, as a sort of a walked tree gives.
  std::vector<uint32_t> large(1000);
  for (uint32_t i = 0; i < large.size(); ++i) large[i] = (i * 617 + 3) % 1000;
  orders.push_back(large);
  for (const std::vector<uint32_t>& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    WatchTable table;
    table.reset(kWatchOwner | kWatchTarget);
    for (uint32_t i = 0; i < order.size(); ++i) ASSERT_TRUE(table.append(sample(i)));
    table.permute(order);
    ASSERT_EQ(order.size(), table.size());
    for (uint32_t i = 0; i < order.size(); ++i) {
      Watched want = sample(i);
      want.have &= kHaveStat | kHaveTarget;  // what these words hold
      expect_same(want, table.get(order[i]), kWatchOwner | kWatchTarget);
    }
  }
}

TEST(WatchTableTest, AppendFromCopiesRecordsAndTheirPoolValues) {
  const unsigned words = kWatchAllWords & ~kWatchSha256;
  WatchTable from;
  from.reset(words);
  for (uint32_t n = 0; n < 6; ++n) {
    Watched v = sample(n);
    if (n % 2 == 0) v.have &= ~(kHaveTarget | kHaveLabel);  // no pool values
    ASSERT_TRUE(from.append(v));
  }
  WatchTable to;
  to.reset(words);
  ASSERT_TRUE(to.append(sample(9)));  // a pool of its own before
  ASSERT_TRUE(to.append_from(from, 1, 5));
  ASSERT_TRUE(to.append_from(from, 5, 5));  // nothing
  ASSERT_EQ(5u, to.size());
  expect_same(sample(9), to.get(0), words);
  for (size_t k = 1; k < 5; ++k) expect_same(from.get(k), to.get(k), words);
  // Without pool values, the bytes as they are.
  WatchTable plain;
  plain.reset(words);
  ASSERT_TRUE(plain.append_from(from, 0, 1));
  EXPECT_EQ(std::vector<unsigned char>(from.records().begin(),
                                       from.records().begin() + from.record_size()),
            plain.records());
}

}  // namespace
}  // namespace zantor
