/* cyclone-ground: a ground segment on Cyclone DDS that commands tavik-service
 * over the bus, as a bench written on another DDS implementation would. Its
 * type comes from krellix/BusMessage.idl through Cyclone's idlc.
 *
 *   cyclone-ground [--xcdr2] [--wait MS] STEP...
 *   STEP: request-telemetry | request-command | command HEX | telemetry HEX
 *
 * Joins domain 0 (CYCLONEDDS_URI sets ports and interfaces), waits until both
 * of its writers matched a reader and both of its readers matched a writer,
 * says how many of the matched endpoints of the other side announced type
 * information ("cyclone-ground: N of M matched remote endpoints announce type
 * information"), then sends the steps in order as Quenta_Node to Vorhal_Node. A request that
 * has a reply waits for it (dest Quenta_Node on the request's topic) and prints
 *   RX <topic> source=<s> dest=<d> type=<t> extra1=<e1> extra2=<e2> payload=<HEX>
 * A step without a reply waits until the service has acknowledged it. A
 * request without a reply (a telemetry query or a request_command) is asked
 * again after 2 s, 4 s, 8 s ...
 * A writer that the other side's readers refuse is reported as soon as that
 * is known ("cyclone-ground: <topic> writer refused: incompatible policy N").
 * Exit status: 0 all done, 2 usage, 3 no match (the line says which endpoint
 * and any incompatible policy), 4 no reply or no acknowledgment, 5 DDS error.
 */
#include "BusMessage.h"

#include <dds/dds.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { TOPIC_COMMAND, TOPIC_TELEMETRY, TOPICS };
static const char* const topic_names[TOPICS] = {"Command", "Telemetry"};

#define PAYLOAD_MAX 262144u

static dds_entity_t participant;
static dds_entity_t writers[TOPICS];
static dds_entity_t readers[TOPICS];
static dds_entity_t match_waitset;         /* endpoint statuses */
static dds_entity_t data_waitsets[TOPICS]; /* a reader's samples */
static dds_time_t wait_ns;

static int parse_hex(const char* text, unsigned char* out, uint32_t* length)
{
    uint32_t n = 0;
    int high = -1;
    for (const char* p = text; *p != '\0'; ++p) {
        int v;
        if (*p >= '0' && *p <= '9') {
            v = *p - '0';
        } else if (*p >= 'a' && *p <= 'f') {
            v = *p - 'a' + 10;
        } else if (*p >= 'A' && *p <= 'F') {
            v = *p - 'A' + 10;
        } else if (*p == ' ' || *p == ':') {
            continue;
        } else {
            return -1;
        }
        if (high < 0) {
            high = v;
        } else {
            if (n >= PAYLOAD_MAX) {
                return -1;
            }
            out[n++] = (unsigned char)(high << 4 | v);
            high = -1;
        }
    }
    if (high >= 0) {
        return -1;
    }
    *length = n;
    return 0;
}

/* Endpoints of other participants matched by `entity` (a writer and a reader
 * of one topic in this participant match each other at once): how many
 * announced type information; `*remote` counts them all. The pointer the
 * type information comes back in points into the endpoint's QoS. */
static uint32_t remote_with_type_information(dds_entity_t entity, int writer, uint32_t* remote)
{
    dds_instance_handle_t handles[16];
    const dds_return_t n =
        writer ? dds_get_matched_subscriptions(entity, handles, 16) : dds_get_matched_publications(entity, handles, 16);
    dds_guid_t own;
    uint32_t with = 0;
    if (n < 0 || dds_get_guid(participant, &own) < 0) {
        return 0;
    }
    for (dds_return_t i = 0; i < n && i < 16; ++i) {
        dds_builtintopic_endpoint_t* e = writer ? dds_get_matched_subscription_data(entity, handles[i])
                                                : dds_get_matched_publication_data(entity, handles[i]);
        if (e == NULL) {
            continue;
        }
        if (memcmp(e->participant_key.v, own.v, 12) != 0) {
            const dds_typeinfo_t* type_info = NULL;
            *remote += 1;
            if (dds_builtintopic_get_endpoint_type_info(e, &type_info) == DDS_RETCODE_OK && type_info != NULL) {
                with += 1;
            }
        }
        dds_builtintopic_free_endpoint(e);
    }
    return with;
}

static uint32_t remote_matches(dds_entity_t entity, int writer)
{
    uint32_t remote = 0;
    remote_with_type_information(entity, writer, &remote);
    return remote;
}

/* Waits until every endpoint matched one of another participant. */
static int wait_matched(void)
{
    const dds_time_t deadline = dds_time() + wait_ns;
    int refused[TOPICS] = {0};
    for (;;) {
        int all = 1;
        for (int t = 0; t < TOPICS; ++t) {
            dds_publication_matched_status_t pub;
            dds_subscription_matched_status_t sub;
            if (dds_get_publication_matched_status(writers[t], &pub) < 0 ||
                dds_get_subscription_matched_status(readers[t], &sub) < 0) {
                return 5;
            }
            all = all && remote_matches(writers[t], 1) > 0 && remote_matches(readers[t], 0) > 0;
            /* Reads reset the triggered statuses, so the next wait sleeps. */
            dds_offered_incompatible_qos_status_t offered;
            dds_requested_incompatible_qos_status_t requested;
            dds_get_offered_incompatible_qos_status(writers[t], &offered);
            dds_get_requested_incompatible_qos_status(readers[t], &requested);
            /* Once the other side is known (our reader matched it), a refusal
             * is final: say so at once, and keep waiting as asked. */
            const uint32_t remote_writers = remote_matches(readers[t], 0);
            if (!refused[t] && offered.total_count > 0 && remote_writers > 0) {
                refused[t] = 1;
                fprintf(
                    stderr,
                    "cyclone-ground: %s writer refused: incompatible policy %u; reader matched %u remote writer(s)\n",
                    topic_names[t], offered.last_policy_id, remote_writers);
                fflush(stderr);
            }
        }
        if (all) {
            uint32_t remote = 0;
            uint32_t with = 0;
            for (int t = 0; t < TOPICS; ++t) {
                with += remote_with_type_information(writers[t], 1, &remote);
                with += remote_with_type_information(readers[t], 0, &remote);
            }
            printf("cyclone-ground: matched\n");
            printf("cyclone-ground: %u of %u matched remote endpoints announce type information\n", with, remote);
            fflush(stdout);
            return 0;
        }
        const dds_time_t now = dds_time();
        if (now >= deadline) {
            break;
        }
        dds_waitset_wait(match_waitset, NULL, 0, deadline - now);
    }
    for (int t = 0; t < TOPICS; ++t) {
        dds_publication_matched_status_t pub;
        dds_subscription_matched_status_t sub;
        dds_offered_incompatible_qos_status_t offered;
        dds_requested_incompatible_qos_status_t requested;
        dds_get_publication_matched_status(writers[t], &pub);
        dds_get_subscription_matched_status(readers[t], &sub);
        dds_get_offered_incompatible_qos_status(writers[t], &offered);
        dds_get_requested_incompatible_qos_status(readers[t], &requested);
        fprintf(stderr,
                "cyclone-ground: %s writer matched %u remote reader(s) (incompatible: %u, last policy %u), "
                "reader matched %u remote writer(s) (incompatible: %u, last policy %u)\n",
                topic_names[t], remote_matches(writers[t], 1), offered.total_count, offered.last_policy_id,
                remote_matches(readers[t], 0), requested.total_count, requested.last_policy_id);
    }
    fprintf(stderr, "cyclone-ground: no match within %lld ms\n", (long long)(wait_ns / DDS_NSECS_IN_MSEC));
    return 3;
}

static void print_octets(const unsigned char* data, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i) {
        printf("%02X", data[i]);
    }
}

/* Takes samples of `topic` until one addressed to Quenta_Node arrives or
 * the deadline passes (status 4, nothing printed). */
static int wait_reply(int topic, dds_time_t deadline)
{
    for (;;) {
        void* samples[1] = {NULL};
        dds_sample_info_t info;
        dds_return_t n;
        while ((n = dds_take(readers[topic], samples, &info, 1, 1)) > 0) {
            const krellix_BusMessage* m = samples[0];
            const int mine = info.valid_data && strcmp(m->dest, "Quenta_Node") == 0;
            if (mine) {
                printf("RX %s source=%s dest=%s type=%s extra1=%s extra2=%s payload=", topic_names[topic], m->source,
                       m->dest, m->message_type, m->extra1, m->extra2);
                print_octets(m->payload._buffer, m->payload._length);
                printf("\n");
                fflush(stdout);
            }
            dds_return_loan(readers[topic], samples, n);
            samples[0] = NULL;
            if (mine) {
                return 0;
            }
        }
        if (n < 0) {
            return 5;
        }
        const dds_time_t now = dds_time();
        if (now >= deadline) {
            return 4;
        }
        dds_waitset_wait(data_waitsets[topic], NULL, 0, deadline - now);
    }
}

static int step(const char* kind, const char* hex, unsigned char* buffer)
{
    krellix_BusMessage m;
    memset(&m, 0, sizeof m);
    m.source = "Quenta_Node";
    m.dest = "Vorhal_Node";
    m.extra1 = "";
    m.extra2 = "";
    m.payload._buffer = buffer;
    m.payload._release = false;
    int topic;
    int reply;
    if (strcmp(kind, "request-telemetry") == 0) {
        topic = TOPIC_TELEMETRY, reply = 1, m.message_type = "request_telemetry";
        buffer[0] = 0xFF, m.payload._length = 1;
    } else if (strcmp(kind, "request-command") == 0) {
        topic = TOPIC_COMMAND, reply = 1, m.message_type = "request_command";
        buffer[0] = 0x00, m.payload._length = 1;
    } else if (strcmp(kind, "command") == 0 || strcmp(kind, "telemetry") == 0) {
        const int command = kind[0] == 'c';
        topic = command ? TOPIC_COMMAND : TOPIC_TELEMETRY, reply = 0;
        m.message_type = command ? "command" : "telemetry";
        if (hex == NULL || parse_hex(hex, buffer, &m.payload._length) != 0) {
            fprintf(stderr, "cyclone-ground: %s needs hex octets\n", kind);
            return 2;
        }
    } else {
        fprintf(stderr, "cyclone-ground: unknown step %s\n", kind);
        return 2;
    }
    m.payload._maximum = m.payload._length;
    if (dds_write(writers[topic], &m) < 0) {
        fprintf(stderr, "cyclone-ground: write on %s failed\n", topic_names[topic]);
        return 5;
    }
    printf("TX %s type=%s length=%u\n", topic_names[topic], m.message_type, m.payload._length);
    fflush(stdout);
    if (reply) {
        /* A request is asked again when no reply came within 2 s, 4 s,
         * 8 s ... (within --wait in all): a Cyclone reader just matched with
         * one of the service's writers drops what reaches it before that
         * writer's first heartbeat, and then starts after the heartbeat's
         * last sequence number, so the reply to a request sent at once can
         * be lost (seen with Cyclone 0.10.2 and 0.10.5, on either topic). A
         * telemetry query changes nothing at the unit; a request_command
         * asked again takes the next telecommand off the unit's queue, and
         * the one before went to the other readers of "Quenta_Node" only.
         * Each time is said on stdout. */
        const dds_time_t end = dds_time() + wait_ns;
        dds_duration_t again = DDS_SECS(2);
        for (;;) {
            const dds_time_t now = dds_time();
            const dds_time_t until = end - now > again ? now + again : end;
            const int status = wait_reply(topic, until);
            if (status != 4 || until == end) {
                if (status == 4) {
                    fprintf(stderr, "cyclone-ground: no reply on %s within %lld ms\n", topic_names[topic],
                            (long long)(wait_ns / DDS_NSECS_IN_MSEC));
                }
                return status;
            }
            if (dds_write(writers[topic], &m) < 0) {
                fprintf(stderr, "cyclone-ground: write on %s failed\n", topic_names[topic]);
                return 5;
            }
            printf("TX %s type=%s length=%u (again: no reply within %lld ms)\n", topic_names[topic], m.message_type,
                   m.payload._length, (long long)(again / DDS_NSECS_IN_MSEC));
            fflush(stdout);
            again *= 2;
        }
    }
    if (dds_wait_for_acks(writers[topic], wait_ns) != DDS_RETCODE_OK) {
        fprintf(stderr, "cyclone-ground: %s not acknowledged within %lld ms\n", topic_names[topic],
                (long long)(wait_ns / DDS_NSECS_IN_MSEC));
        return 4;
    }
    return 0;
}

int main(int argc, char** argv)
{
    int xcdr2 = 0;
    long wait_ms = 10000;
    int first = 1;
    while (first < argc && strncmp(argv[first], "--", 2) == 0) {
        if (strcmp(argv[first], "--xcdr2") == 0) {
            xcdr2 = 1;
            ++first;
        } else if (strcmp(argv[first], "--wait") == 0 && first + 1 < argc) {
            wait_ms = strtol(argv[first + 1], NULL, 10);
            first += 2;
        } else {
            break;
        }
    }
    if (first >= argc || wait_ms <= 0) {
        fprintf(stderr,
                "usage: cyclone-ground [--xcdr2] [--wait MS] STEP...\n"
                "  STEP: request-telemetry | request-command | command HEX | telemetry HEX\n");
        return 2;
    }
    wait_ns = DDS_MSECS(wait_ms);

    participant = dds_create_participant(0, NULL, NULL);
    if (participant < 0) {
        fprintf(stderr, "cyclone-ground: dds_create_participant: %s\n", dds_strretcode(participant));
        return 5;
    }
    match_waitset = dds_create_waitset(participant);

    /* The bus's QoS: reliable, volatile, keep-all. */
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(10));
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    /* Its own requests are not its business, nor the partitions they are in. */
    dds_qset_ignorelocal(qos, DDS_IGNORELOCAL_PARTICIPANT);
    dds_qos_t* writer_qos = dds_create_qos();
    dds_copy_qos(writer_qos, qos);
    const dds_data_representation_id_t representation =
        xcdr2 ? DDS_DATA_REPRESENTATION_XCDR2 : DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(writer_qos, 1, &representation);

    /* Messages travel in the partition named after their destination:
       requests in "Vorhal_Node", the service's replies in "Quenta_Node". */
    dds_qos_t* publisher_qos = dds_create_qos();
    dds_qset_partition1(publisher_qos, "Vorhal_Node");
    const dds_entity_t publisher = dds_create_publisher(participant, publisher_qos, NULL);
    dds_delete_qos(publisher_qos);
    dds_qos_t* subscriber_qos = dds_create_qos();
    dds_qset_partition1(subscriber_qos, "Quenta_Node");
    const dds_entity_t subscriber = dds_create_subscriber(participant, subscriber_qos, NULL);
    dds_delete_qos(subscriber_qos);
    if (publisher < 0 || subscriber < 0) {
        fprintf(stderr, "cyclone-ground: publisher or subscriber: %s\n",
                dds_strretcode(publisher < 0 ? publisher : subscriber));
        return 5;
    }

    for (int t = 0; t < TOPICS; ++t) {
        const dds_entity_t topic = dds_create_topic(participant, &krellix_BusMessage_desc, topic_names[t], NULL, NULL);
        writers[t] = topic < 0 ? topic : dds_create_writer(publisher, topic, writer_qos, NULL);
        readers[t] = topic < 0 ? topic : dds_create_reader(subscriber, topic, qos, NULL);
        if (writers[t] < 0 || readers[t] < 0) {
            fprintf(stderr, "cyclone-ground: endpoints on %s: %s\n", topic_names[t],
                    dds_strretcode(writers[t] < 0 ? writers[t] : readers[t]));
            return 5;
        }
        dds_set_status_mask(writers[t], DDS_PUBLICATION_MATCHED_STATUS | DDS_OFFERED_INCOMPATIBLE_QOS_STATUS);
        dds_set_status_mask(readers[t], DDS_SUBSCRIPTION_MATCHED_STATUS | DDS_REQUESTED_INCOMPATIBLE_QOS_STATUS);
        dds_waitset_attach(match_waitset, writers[t], writers[t]);
        dds_waitset_attach(match_waitset, readers[t], readers[t]);
        data_waitsets[t] = dds_create_waitset(participant);
        dds_waitset_attach(data_waitsets[t], dds_create_readcondition(readers[t], DDS_ANY_STATE), 0);
    }
    dds_delete_qos(writer_qos);
    dds_delete_qos(qos);

    unsigned char* buffer = malloc(PAYLOAD_MAX);
    int status = buffer == NULL ? 5 : wait_matched();
    for (int i = first; status == 0 && i < argc; ++i) {
        const int takes_hex = strcmp(argv[i], "command") == 0 || strcmp(argv[i], "telemetry") == 0;
        status = step(argv[i], takes_hex && i + 1 < argc ? argv[i + 1] : NULL, buffer);
        i += takes_hex;
    }
    free(buffer);
    dds_delete(participant);
    return status;
}
