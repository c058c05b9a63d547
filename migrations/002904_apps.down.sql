DROP TABLE deployments;
DROP TABLE apps;
