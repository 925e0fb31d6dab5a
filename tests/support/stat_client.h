// The statistics client's start-up for tests, which the library leaves to its host: the
// tables with their release functions, the client mutex, the consumers list and the five
// triggers on an environment of the test's, plus minimal consumers and requests.
#pragma once

#include <string>
#include <vector>

#include "management/zelk_stat_client.h"

class StatClient {
  public:
    StatClient();  // the tables; ok() tells whether everything was made
    ~StatClient(); // drops what is pending, then empties and frees every table
    StatClient(const StatClient &) = delete;
    StatClient &operator=(const StatClient &) = delete;
    bool ok() const { return ok_; }

    T_event_env *env() const { return env_; }
    // Turns of the environment until one runs nothing: the handlers run.
    int pump(int max_turns = 100);

    // A consumer holding one count for its creator, on the test's environment.
    zelk_stat_consumer *consumer(const char *name);
    // Marks it destroyed and gives the creator's count back.
    void destroy(zelk_stat_consumer *consumer);
    // The consumer of every producer: on the consumers list, and attached to every producer
    // known now. 0 or -1.
    int add_all_producers(zelk_stat_consumer *consumer, zelk_stat_state_fn cb, void *arg);

    // A request holding one count for its creator.
    zelk_stat_request *request(zelk_stat_consumer *consumer, zelk_stat_data_fn cb, void *arg);
    void destroy(zelk_stat_request *request);
    // Asks every server that carries the category for its data (one data result each, its
    // entry built from the sp's mapping): the servers asked.
    int send(zelk_stat_request *request, const std::string &producer, const std::string &category);

    // Runs a server type's init or fini from the type table.
    int init(int type) { return zelk_stat_server_ops_table[type].init(); }
    void fini(int type) { zelk_stat_server_ops_table[type].fini(); }

    // Names of the records in the tables, sorted ("server/producer" for sps).
    std::vector<std::string> servers() const;
    std::vector<std::string> producers() const;
    std::vector<std::string> sps() const;
    int sid_keys() const;

  private:
    T_event_env *env_ = nullptr;
    std::vector<zelk_stat_consumer_elem *> elems_;
    bool ok_ = false;
};
