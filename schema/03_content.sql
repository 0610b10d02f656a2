-- Share contents, their relations to tags, apps, channels and regions, region
-- pictures and special channels.

CREATE TABLE IF NOT EXISTS `share_content` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `mch_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `title` VARCHAR(255) NOT NULL DEFAULT '',
  `text` TEXT NOT NULL DEFAULT '',
  `icon` TEXT NOT NULL DEFAULT '',
  `pic` TEXT NOT NULL DEFAULT '',
  `url` TEXT NOT NULL DEFAULT '',
  `status` TINYINT NOT NULL DEFAULT 1,
  `ctime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `type` INT NOT NULL DEFAULT 1,
  `pic_text` TEXT NOT NULL DEFAULT '',
  `edit_pic` INT NOT NULL DEFAULT 0,
  `is_system_share` INT NOT NULL DEFAULT 0,
  `is_rand` INT NOT NULL DEFAULT 0,
  `utime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  `pic_type` INT NOT NULL DEFAULT 0,
  `resolve_pic` TEXT NOT NULL DEFAULT '',
  `resolve_logo` TEXT NOT NULL DEFAULT '',
  `resolve_logo_coordinate` VARCHAR(64) NOT NULL DEFAULT '',
  `resolve_qrcode_logo` TEXT NOT NULL DEFAULT '',
  `resolve_qrcode_coordinate` VARCHAR(64) NOT NULL DEFAULT '',
  `resolve_text_coordinate` VARCHAR(64) NOT NULL DEFAULT '',
  `resolve_text_content` TEXT NOT NULL DEFAULT '',
  `resolve_text_size` INT NOT NULL DEFAULT 0,
  `resolve_text_color` VARCHAR(32) NOT NULL DEFAULT '',
  `text_type` INT NOT NULL DEFAULT 0,
  `domain_loop` INT NOT NULL DEFAULT 0,
  `domain_type` INT NOT NULL DEFAULT 0,
  `card_pic` TEXT NOT NULL DEFAULT '',
  `card_text` TEXT NOT NULL DEFAULT '',
  `appshare_title` VARCHAR(255) NOT NULL DEFAULT '',
  `appshare_text` TEXT NOT NULL DEFAULT '',
  `appshare_pic` TEXT NOT NULL DEFAULT '',
  `appshare_url` TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_mch_status` (`mch_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `share_relation` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `mch_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `tag` VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `status` TINYINT NOT NULL DEFAULT 1,
  `app_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `channel_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `region` INT NOT NULL DEFAULT 0,
  `rel_type` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_mch_tag_status` (`mch_id`, `tag`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `share_access` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `content_id` INT NOT NULL DEFAULT 0,
  `relation_id` INT NOT NULL DEFAULT 0,
  `weight` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_relation` (`relation_id`),
  KEY `idx_content` (`content_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `share_content_region_pic` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `share_content_id` INT NOT NULL DEFAULT 0,
  `region` INT NOT NULL DEFAULT 0,
  `app_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `channel_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `qrcode_url` VARCHAR(2048) NOT NULL DEFAULT '',
  `url` VARCHAR(2048) NOT NULL DEFAULT '',
  `domain` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_content` (`share_content_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `special_channel` (
  `id` INT NOT NULL AUTO_INCREMENT,
  `mch_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `channel_id` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '',
  `rel_type` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_mch_channel` (`mch_id`, `channel_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
