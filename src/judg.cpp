// Owns the model choice: the small hash table from model code to the model
// table's value (gpio_common.h holds the rows), and the dispatch to the
// row's set-up. Runs once on the
// main thread during start-up; device_name_exists is read afterwards by the
// topic set-up on the same thread.
#include "judg.h"

#include <cstring>

#include "gpio_common.h"
#include "log.h"

bool device_name_exists = false;

uint32_t hash(const char *key, uint32_t bucket_count) {
  uint32_t h = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; ++p) h = h * 32u + *p;
  return h % bucket_count;
}

HashTable *createHashTable(int size) {
  HashTable *table = new HashTable;
  table->size = size;
  table->buckets = new HashEntry *[size]();
  return table;
}

static void insert(HashTable *table, const char *key, int value) {
  uint32_t index = hash(key, static_cast<uint32_t>(table->size));
  table->buckets[index] = new HashEntry{key, value, table->buckets[index]};
}

int find(const HashTable *table, const char *key) {
  for (HashEntry *e = table->buckets[hash(key, static_cast<uint32_t>(table->size))]; e; e = e->next)
    if (std::strcmp(e->key, key) == 0) return e->value;
  return -1;
}

// The model table's order is the insertion order: it fixes the order of
// entries sharing a bucket.
void hash_insert_init(HashTable *table) {
  for (size_t i = 0; i < model_table_size; ++i) insert(table, model_table[i].code, model_table[i].judg_value);
}

void freeHashTable(HashTable *table) {
  if (!table) return;
  for (int i = 0; i < table->size; ++i) {
    HashEntry *e = table->buckets[i];
    while (e) {
      HashEntry *next = e->next;
      delete e;
      e = next;
    }
  }
  delete[] table->buckets;
  delete table;
}

int Device_judg(int value, const char *model_code) {
  for (size_t i = 0; i < model_table_size; ++i) {
    if (model_table[i].judg_value == value) {
      model_table[i].setup();
      my_zlog_info("使用型号%s", model_code);
      return 0;
    }
  }
  my_zlog_error("没有找到设备号,尝试启用备用mqtt,topic进行改名");
  device_name_exists = true;
  return 0;
}
