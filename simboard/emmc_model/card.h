/* The card's state shared by the command model and the storage model: its EXT_CSD and the
 * protection of each write-protect group, both in files named by the environment, so that
 * every process of the board sees one card. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define EXT_CSD_SIZE 512
#define EXT_CSD_USER_WP 171
#define EXT_CSD_ERASE_GROUP_DEF 175
#define EXT_CSD_HC_WP_GRP_SIZE 221
#define EXT_CSD_HC_ERASE_GRP_SIZE 224

/* USER_WP bits that choose the kind of protection CMD28 applies. */
#define USER_WP_US_PWR_WP_EN 0x01
#define USER_WP_US_PERM_WP_EN 0x04

/* Sectors of a write-protect group without ERASE_GROUP_DEF: the model's CSD has an erase
 * group of 32 x 32 blocks and one erase group per write-protect group. */
#define LEGACY_WP_GROUP_SECTORS 1024u

enum wp_kind { WP_NONE = 0, WP_TEMPORARY = 1, WP_POWER_ON = 2, WP_PERMANENT = 3 };

/* EMMC_MODEL_EXT_CSD into `ext_csd`: 0, or -1 when it is missing or not 512 bytes. */
int card_read_ext_csd(uint8_t ext_csd[EXT_CSD_SIZE]);

/* Sectors of a write-protect group as the card computes it (NULL: no EXT_CSD). */
uint32_t card_wp_group_sectors(const uint8_t *ext_csd);

/* The group size from the current EXT_CSD. */
uint32_t card_current_wp_group_sectors(void);

/* EMMC_MODEL_WP, a byte per group holding its wp_kind; NULL when unset (no state kept). */
const char *card_wp_path(void);

/* The kind of `group`; WP_NONE without state. */
int card_wp_get(uint64_t group);

/* Stores `kind` for `group`: 0, or -1. */
int card_wp_set(uint64_t group, int kind);

/* The first group of `first`..`last` that is protected, or -1; its kind in `kind`. */
int64_t card_wp_first_protected(uint64_t first, uint64_t last, int *kind);

const char *card_wp_kind_name(int kind);
