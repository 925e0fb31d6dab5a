// A fresh process whose very first library call registers a producer: prints what
// registration and one inline data request gave. The product root is the first argument.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/plat_product.h"
#include "zelk_stat.h"

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    plat_product_set_root(argv[1]);
    // Static, so the address given to the producer stays valid for the whole process.
    static uint32_t value = 4242;
    zelk_stat_producer *p = zelk_stat_create_producer("probe");
    zelk_stat_add_uint_stat(p, "c", "v", &value, 0);
    int owner = 0;
    int rc = zelk_stat_server_register_producer(&owner, p);
    // Destroyed before the requests below, which are answered from what registration built.
    zelk_stat_destroy_producer(p);

    uint32_t count = 1;
    zelk_stat_map_entry entry{};
    strcpy(entry.producer, "probe");
    std::vector<uint8_t> mapping(sizeof(zelk_stat_category_desc) + sizeof(zelk_stat_desc));
    // Tells the server how many stat descriptors the room behind mapping can take, here one after
    // the category descriptor.
    entry.stat_count = 1;
    entry.mapping = mapping.data();
    int map_rc = zelk_stat_server_get_categories_map(&entry, &count, ZELK_STAT_MAP_VERSION);
    zelk_stat_category_desc desc;
    memcpy(&desc, mapping.data(), sizeof desc);

    // An inline request is the header with the room for its data directly behind it.
    std::vector<uint8_t> request(sizeof(zelk_stat_data_entry) + 4);
    zelk_stat_data_entry header{};
    strcpy(header.category, "c");
    strcpy(header.producer, "probe");
    header.data_length = 4;
    // The timestamp has to come from the map; another one would be refused as belonging to an
    // earlier registration. The index stays 0, the slot of the sole category.
    header.timestamp = desc.timestamp;
    memcpy(request.data(), &header, sizeof header);
    zelk_stat_server_get_categories_data(request.data(), 1, 0, nullptr);
    memcpy(&header, request.data(), sizeof header);
    uint32_t got = 0;
    memcpy(&got, request.data() + sizeof header, 4);
    printf("register %d map %d status %u value %u\n", rc, map_rc, header.status, got);
    zelk_stat_server_unregister_all_producers();
    return 0;
}
