---
addr: @publicHost@
port: 80
dlogin:
  user: admin
  name: Lumeo管理员
  pass: @consolePass@
db_host: 127.0.0.1
db_pass: @dbPass@
db_user: velkin
db_name: velkin
logging:
  debug: true
gui:
   users_path: /opt/morrowdale/vistal/ui/users
   admin_path: /opt/morrowdale/vistal/ui/admin
velkin_path: /opt/morrowdale/velkin/cfg/data/up
stower_path: /opt/morrowdale/stower/data/res
stower_cache_path: /opt/morrowdale/stower/data/fscache
stower_dst_path: /opt/morrowdale/stower/data/fs
stower_addr: http://@publicHost@:8080/