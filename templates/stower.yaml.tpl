---
logging:
  path: logs
  level: 1
http:
  port: 8080
  cors: true
intranet:
- 0.0.0.0/0
handlers:
- route: /
  store:
    root: /opt/morrowdale/stower/data/fs
    cache: /opt/morrowdale/stower/data/fscache
  mime:
    .avi: video/mp4
  ingest:
    queue: /opt/morrowdale/stower/data/res
    priority: 4
    batch: 100
  proc:
    ext:
      queue: /opt/morrowdale/stower/data/proc
      timeout: 300
    image:
      exts: [.jpg, .jpeg, .png]
      args:
      - key: W
        val: 200
      - key: W
        val: 800
      - key: D
        val: 800x600
    video:
      exts: [.mp4, .avi, .mov]
      args:
      - key: frame
        val: 1
      - key: w
        val: 200
