// Model selection: the small hash table from model code to the value of
// its row in the model table (gpio_common.h), and the dispatch to that
// row's set-up.
//
// Results: Device_judg always 0; find -1 for a code not in the table.
// Threads: the main thread at start-up.
#ifndef CARMASTER_JUDG_H
#define CARMASTER_JUDG_H

#include <cstdint>

struct HashEntry {
  const char *key;  // not copied: the table's keys are constants
  int value;
  HashEntry *next;
};

struct HashTable {
  HashEntry **buckets;
  int size;
};

uint32_t hash(const char *key, uint32_t bucket_count);
HashTable *createHashTable(int size);
int find(const HashTable *table, const char *key);
void hash_insert_init(HashTable *table);
void freeHashTable(HashTable *table);
int Device_judg(int value, const char *model_code);

extern bool device_name_exists;

#endif
