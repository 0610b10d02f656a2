-- Player counters: one row per merchant and open id. A save updates the row
-- only while `data` still holds the bytes it read (binary collation compares
-- them byte for byte), or inserts a player read without a row, where the
-- duplicate-entry error of `uk_mch_openid` tells that another save came first.

CREATE TABLE IF NOT EXISTS `players` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `mch_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `openid` VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `data` MEDIUMTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '{}',
  `update` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_mch_openid` (`mch_id`, `openid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
